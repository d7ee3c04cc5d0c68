/*
 * Points a RunContext's console stream at a memory buffer for as long as the object lives, then
 * puts stdout back, so the context must outlive it.
 */
#pragma once
// Everything a run prints to its console, kept in memory.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/run_context.h"

namespace orva::test {

class CapturedConsole {
  public:
    explicit CapturedConsole(RunContext& ctx) : ctx_(ctx) {
        stream_ = open_memstream(&buffer_, &size_);
        ctx_.console.stream = stream_;
    }
    ~CapturedConsole() {
        ctx_.console.stream = stdout;
        std::fclose(stream_);
        std::free(buffer_);
    }
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    std::string text() {
        // The flush brings buffer_ and size_ up to date with what was printed.
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

  private:
    RunContext& ctx_;
    std::FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

}  // namespace orva::test
