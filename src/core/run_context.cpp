#include "core/run_context.h"

namespace orva {

const std::string& FileList::entry(int i) const {
    static const std::string empty;
    if (i < 0 || i >= entry_count || i >= kMaxFiles) return empty;
    return entries[static_cast<size_t>(i)];
}

std::string RunContext::getenv(const std::string& name) const {
    for (const auto& item : environment) {
        if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 &&
            item[name.size()] == '=')
            return item.substr(name.size() + 1);
    }
    return {};
}

}  // namespace orva
