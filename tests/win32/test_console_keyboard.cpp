// The Windows keyboard against a fake console: key presses, piped input, a /dev/null that claims
// to be a character device, and console interrupts.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "platform/win32/console_keyboard.h"

namespace orva::win32 {
namespace {

// The fake serves ConsoleKeyboard from a State that the test can go on changing, since both share
// it after the keyboard has taken the fake. Key presses and piped bytes wait in separate queues,
// chosen by the input kind, and interrupts are a running count beside them. A test fills a queue
// or raises the count, then drains the keyboard through Rig::keys() and compares the keys that
// come out.
struct FakeConsole : ConsoleApi {
    struct State {
        InputKind kind = InputKind::Console;
        bool console_works = true;
        std::vector<KeyPress> presses;
        std::deque<uint8_t> bytes;
        bool writer_gone = false;
        uint32_t interrupts = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    InputKind input_kind() override { return state->kind; }
    // Presses are added to out and then forgotten, so each is handed over once. A failing console
    // returns false and leaves both lists as they were.
    bool take_key_presses(std::vector<KeyPress>& out) override {
        if (!state->console_works) return false;
        out.insert(out.end(), state->presses.begin(), state->presses.end());
        state->presses.clear();
        return true;
    }
    // False means the end of the input, and it is given only when the writer has gone and its last
    // byte has been taken. An open pipe with nothing in it returns true with n at 0.
    bool bytes_waiting(size_t& n) override {
        n = state->bytes.size();
        return !(state->writer_gone && state->bytes.empty());
    }
    // Copies and removes at most n bytes from the front, so a later call goes on where this one
    // stopped. An empty queue gives 0.
    long read_bytes(uint8_t* buffer, size_t n) override {
        size_t k = std::min(n, state->bytes.size());
        for (size_t i = 0; i < k; ++i, state->bytes.pop_front()) buffer[i] = state->bytes.front();
        return static_cast<long>(k);
    }
    // Asking does not reset the count, so the keyboard has to remember how many it has already
    // turned into keys.
    uint32_t interrupts() const override { return state->interrupts; }
    void wait_objects(std::vector<void*>&) const override {}
};

struct Rig {
    std::shared_ptr<FakeConsole::State> state;
    std::unique_ptr<ConsoleKeyboard> keyboard;
    // Kind and count are set before the keyboard is made, as it may look at both while being
    // constructed. The state is fetched before the fake is moved away.
    explicit Rig(InputKind kind, uint32_t interrupts_before = 0) {
        auto fake = std::make_unique<FakeConsole>();
        state = fake->state;
        state->kind = kind;
        state->interrupts = interrupts_before;
        keyboard = std::make_unique<ConsoleKeyboard>(std::move(fake));
    }
    // Asks before each take and stops at the first "no key", so the result holds everything
    // available at that moment.
    std::vector<int> keys() {
        std::vector<int> out;
        while (keyboard->key_waiting()) out.push_back(keyboard->take_key());
        return out;
    }
};

TEST(ConsoleKeyboard, EscIsTheEscKeyAndKeysThatTypeNothingAreDropped) {
    Rig rig(InputKind::Console);
    EXPECT_TRUE(rig.keyboard->interactive());
    EXPECT_FALSE(rig.keyboard->key_waiting());
    // Taking a key when none waits gives -1 and does not block.
    EXPECT_EQ(rig.keyboard->take_key(), -1);
    // Each pair is a key code and its character. Of these five presses, Shift and the arrow carry
    // character 0 and vanish, while ESC also carries 0 but is known by its key code, so three keys
    // remain.
    rig.state->presses = {{0x10, 0},               // Shift
                          {0x41, 'a'},             // A
                          {kVirtualKeyEscape, 0},  // ESC, whatever character it reports
                          {0x25, 0},               // an arrow
                          {0x0D, '\r'}};
    EXPECT_EQ(rig.keys(), (std::vector<int>{'a', kEscKey, '\r'}));
}

TEST(ConsoleKeyboard, InterruptsActAsEscInOrderWithKeys) {
    Rig rig(InputKind::Console, 3);  // interrupts from before the keyboard was made do not count
    EXPECT_FALSE(rig.keyboard->key_waiting());
    // The count goes from 3 to 5 and the keyboard began at 3, so two ESC keys are due.
    rig.state->interrupts += 2;  // Ctrl-C, then Ctrl-Break
    EXPECT_EQ(rig.keys(), (std::vector<int>{kEscKey, kEscKey}));
    EXPECT_FALSE(rig.keyboard->key_waiting());
}

TEST(ConsoleKeyboard, PipedInputGivesItsBytesAndItsEndGivesNoMore) {
    Rig rig(InputKind::Pipe);
    EXPECT_FALSE(rig.keyboard->interactive());
    EXPECT_FALSE(rig.keyboard->key_waiting());
    // Byte 27 becomes the ESC key. 0xFF must come out as 255: read as a signed char it would be
    // -1, which stands for no key.
    rig.state->bytes = {'x', 27, 0xFF};
    EXPECT_EQ(rig.keys(), (std::vector<int>{'x', kEscKey, 0xFF}));
    rig.state->writer_gone = true;
    EXPECT_FALSE(rig.keyboard->key_waiting());
    rig.state->interrupts = 1;  // a console interrupt still counts after the end
    EXPECT_EQ(rig.keys(), (std::vector<int>{kEscKey}));
}

TEST(ConsoleKeyboard, ALongPipeIsReadInPieces) {
    Rig rig(InputKind::File);
    // With the ESC at the very end, 301 keys show that the whole text was read and that its last
    // byte was not lost between pieces.
    std::string text(300, 'k');
    text += '\x1b';
    rig.state->bytes.assign(text.begin(), text.end());
    std::vector<int> keys = rig.keys();
    ASSERT_EQ(keys.size(), 301u);
    EXPECT_EQ(keys.back(), kEscKey);
    EXPECT_FALSE(rig.keyboard->key_waiting()) << "end of the file";
}

TEST(ConsoleKeyboard, ACharacterDeviceThatIsNoConsoleIsNoKeyboard) {
    Rig rig(InputKind::OtherDevice);  // NUL, or /dev/null under Wine
    // Both queues are filled to show that neither is read for this kind of input. Only the
    // interrupt below gives a key.
    rig.state->presses = {{0x41, 'a'}};
    rig.state->bytes = {'b'};
    EXPECT_FALSE(rig.keyboard->interactive());
    EXPECT_FALSE(rig.keyboard->key_waiting());
    rig.state->interrupts = 1;
    EXPECT_EQ(rig.keys(), (std::vector<int>{kEscKey}));
}

TEST(ConsoleKeyboard, AConsoleThatStopsAnsweringGivesNoKeysButStillInterrupts) {
    Rig rig(InputKind::Console);
    rig.state->console_works = false;
    EXPECT_FALSE(rig.keyboard->key_waiting());
    // One failure is final: the console answers again and a press is waiting, yet the keyboard no
    // longer asks for it. The last check therefore finds only the interrupt's ESC and no 'a'.
    rig.state->console_works = true;
    rig.state->presses = {{0x41, 'a'}};
    EXPECT_FALSE(rig.keyboard->key_waiting());
    rig.state->interrupts = 1;
    EXPECT_EQ(rig.keys(), (std::vector<int>{kEscKey}));
}

}  // namespace
}  // namespace orva::win32
