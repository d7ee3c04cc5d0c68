#pragma once
// An enum class whose members are single bits, used as a set of them: the operators, and an
// atomic set for state that the I/O thread records and the program reads.
#include <atomic>
#include <type_traits>

namespace orva {

// Specialised true for each enum that is such a set.
template <class E>
inline constexpr bool kFlagSet = false;

template <class E>
concept FlagSet = kFlagSet<E>;

template <FlagSet E>
constexpr E operator|(E a, E b) {
    using Bits = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<Bits>(a) | static_cast<Bits>(b));
}
template <FlagSet E>
constexpr E operator&(E a, E b) {
    using Bits = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<Bits>(a) & static_cast<Bits>(b));
}
template <FlagSet E>
constexpr E operator~(E a) {
    using Bits = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<Bits>(~static_cast<Bits>(a)));
}
template <FlagSet E>
constexpr E& operator|=(E& a, E b) {
    return a = a | b;
}
template <FlagSet E>
constexpr E& operator&=(E& a, E b) {
    return a = a & b;
}
// Every member of `flags` is in `set`.
template <FlagSet E>
constexpr bool has(E set, E flags) {
    return (set & flags) == flags;
}
template <FlagSet E>
constexpr bool any(E set) {
    return set != E{};
}

template <FlagSet E>
class AtomicFlags {
  public:
    AtomicFlags(E flags = E{}) : bits_(static_cast<Bits>(flags)) {}
    E load() const { return static_cast<E>(bits_.load()); }
    operator E() const { return load(); }
    void store(E flags) { bits_.store(static_cast<Bits>(flags)); }
    AtomicFlags& operator=(E flags) {
        store(flags);
        return *this;
    }
    E exchange(E flags) { return static_cast<E>(bits_.exchange(static_cast<Bits>(flags))); }
    // One indivisible step: members the other thread sets meanwhile are kept.
    void set(E flags) { bits_.fetch_or(static_cast<Bits>(flags)); }
    void clear(E flags) { bits_.fetch_and(static_cast<Bits>(~static_cast<Bits>(flags))); }

  private:
    using Bits = std::underlying_type_t<E>;
    std::atomic<Bits> bits_;
};

template <FlagSet E>
bool has(const AtomicFlags<E>& set, E flags) {
    return has(set.load(), flags);
}
template <FlagSet E>
bool any(const AtomicFlags<E>& set) {
    return any(set.load());
}

}  // namespace orva
