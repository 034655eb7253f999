#pragma once
// Helpers shared by the tests: a private state directory per test and small
// file utilities.
#include <string>
#include <vector>

namespace kovtest {

// A fresh, empty directory under the system's temporary folder, removed by
// the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; its exit status (-1 when it could not run or did
// not exit normally).
int run_command(const std::string& command);

// Runs a shell command; what it wrote to standard output. The exit status
// goes to *status when status is not null (-1 as above).
std::string command_output(const std::string& command, int* status = nullptr);

// Runs a program with its arguments (no shell); its exit status (-1 when it
// could not run or did not exit normally). Its standard output goes to *out
// when out is not null.
int run_args(std::vector<std::string> args, std::string* out = nullptr);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

}  // namespace kovtest
