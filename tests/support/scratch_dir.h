#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it.
#include <string>

namespace orva::test {

class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of a name inside the directory.
    std::string at(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file (creating its directories) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    std::string make_dir(const std::string& name) const;

  private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

// Runs with the current directory changed, and changes it back.
class ChangeDirectory {
  public:
    explicit ChangeDirectory(const std::string& path);
    ~ChangeDirectory();
    ChangeDirectory(const ChangeDirectory&) = delete;
    ChangeDirectory& operator=(const ChangeDirectory&) = delete;

  private:
    std::string previous_;
};

}  // namespace orva::test
