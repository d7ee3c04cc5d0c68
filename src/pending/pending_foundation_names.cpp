#include "pending/pending.h"
#include "platform/dos_files.h"
#include "run/command_line.h"
#include "run/names.h"
#include "run/run_context.h"
namespace orva {
uint16_t block_size_for(char) { ORVA_PENDING("block_size_for"); }
void read_command_line(RunContext&) { ORVA_PENDING("read_command_line"); }
void split_path(const std::string&, NameParts&, NameFlags&) { ORVA_PENDING("split_path"); }
void split_file_name(RunContext&) { ORVA_PENDING("split_file_name"); }
std::string merge_file_name(const NameParts&) { ORVA_PENDING("merge_file_name"); }
DosFiles::DosFiles(const std::vector<std::string>& environment) : environment_(environment) {}
std::optional<std::string> DosFiles::resolve(const std::string&) const { ORVA_PENDING("resolve"); }
int DosFiles::open_read(const std::string&) const { ORVA_PENDING("open_read"); }
int DosFiles::create_new(const std::string&) const { ORVA_PENDING("create_new"); }
bool DosFiles::exists(const std::string&) const { ORVA_PENDING("exists"); }
bool DosFiles::remove(const std::string&) const { ORVA_PENDING("remove"); }
std::optional<uint64_t> DosFiles::free_space(const std::string&) const { ORVA_PENDING("free_space"); }
uint16_t DosFiles::current_drive() const { ORVA_PENDING("current_drive"); }
std::vector<std::string> DosFiles::expand_wildcard(const std::string&) const { ORVA_PENDING("expand_wildcard"); }
ssize_t dos_read(int, void*, size_t) { ORVA_PENDING("dos_read"); }
ssize_t dos_write(int, const void*, size_t) { ORVA_PENDING("dos_write"); }
std::optional<uint64_t> dos_file_length(int) { ORVA_PENDING("dos_file_length"); }
int dos_close(int) { ORVA_PENDING("dos_close"); }
}  // namespace orva
