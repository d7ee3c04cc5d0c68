#pragma once
// The file in hand (being sent or received): one owner for its descriptor, so that it is
// closed once, by whoever finishes with it first, and never leaked.
namespace orva {

class OpenFile {
  public:
    OpenFile() = default;
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Takes over an open descriptor (closing any earlier one).
    void adopt(int fd);
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Closes it: 0, or -1 when the system reported an error (the descriptor is gone either way).
    // Closing a file that is not open does nothing and returns 0.
    int close();

  private:
    int fd_ = -1;
};

}  // namespace orva
