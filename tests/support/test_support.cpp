/*
 * Ties each temporary folder to the process that made it, looks up the source and build folders
 * once and keeps them, and wraps shell commands and whole-file reads and writes. Command results
 * share one status decoder, so a signal death reads as -1. A file that cannot be read comes back
 * as an empty string.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kovtest {

TempDir::TempDir() : owner_(static_cast<int>(getpid())) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so path_ is copied from pattern only after the call.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed in " + std::filesystem::temp_directory_path().string());
    path_ = pattern;
}

TempDir::~TempDir() {
    if (static_cast<int>(getpid()) != owner_)
        return;
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {
std::string folder_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
    return value;
}
}  // namespace

const std::string& source_dir() {
    static const std::string dir = folder_from_environment("KOV_TEST_SOURCE_DIR");
    return dir;
}

const std::string& output_dir() {
    // Beside the tests' folder of the build tree: <build>/bin.
    static const std::string dir = [] {
        if (const char* value = std::getenv("KOV_TEST_OUTPUT_DIR"); value && *value)
            return std::string(value);
        // For <build>/tests/x the two parent_path calls leave <build>, giving <build>/bin.
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
    }();
    return dir;
}

namespace {
int exit_status(int status) {
    // system and pclose hand back a raw wait status: on Linux exit code 3 arrives as 768.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
}  // namespace

int run_command(const std::string& command) {
    return exit_status(std::system(command.c_str()));
}

std::string command_output(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    // Drained to end of file first: pclose closes the read end, which would cut off a command
    // still writing.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = exit_status(pclose(pipe));
    if (status)
        *status = rc;
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string& path) {
    return std::filesystem::exists(path);
}

}  // namespace kovtest
