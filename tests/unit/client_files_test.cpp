// Every file the client writes is private (0600 whatever the umask) and is
// never written through a link planted in its place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "certs/kov_client_cert_import.h"
#include "kov_log.h"
#include "kov_log_rotation.h"
#include "kov_paths.h"
#include "kov_protected_file.h"
#include "kov_util.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"

namespace {

// Path and write are kept as functions because the paths depend on the state folder, which SetUp
// sets for each test. The last two writers ignore the path they are given and work out their own,
// so path must name the same file that write ends up using.
struct Writer {
    const char* name;
    std::function<std::string()> path;  // where it writes
    std::function<bool(const std::string& path)> write;
};

class ClientFiles : public ::testing::Test {
protected:
    void SetUp() override {
        kovplatform::set_state_dir(state_.path());
        // Comes after the change of the state folder, here and in TearDown, so keep the two calls
        // in this order.
        kov_reset_local_folder_path();
        // Under 022 a file created with the usual 0666 comes out as 0644, so a mode of 0600 has to
        // come from the writer itself and not from the umask.
        saved_umask_ = umask(022);
        // A certificate with its key in one PEM file, for the import.
        const std::string key = outside_.file("c.key"), cert = outside_.file("c.crt");
        ASSERT_EQ(kovtest::run_args({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-subj",
                                     "/CN=files", "-days", "1"}),
                  0);
        kovtest::write_file(pem_, kovtest::read_file(cert) + kovtest::read_file(key));
        kovtest::write_file(source_, "source bytes");
    }
    void TearDown() override {
        // The umask belongs to the whole process, so later tests would inherit it. gtest runs
        // TearDown even when the openssl step in SetUp has failed.
        umask(saved_umask_);
        kovplatform::set_state_dir("");
        kov_reset_local_folder_path();
    }

    // The lambdas hold this or read the current state folder, so the list is good only while the
    // fixture lives.
    std::vector<Writer> writers() {
        return {
            {"replacing write", [this] { return state_.file("w.dat"); },
             [](const std::string& p) { return kov_util_buf_to_file(p.c_str(), "abc", 3, "wb") == 0; }},
            {"appending write", [this] { return state_.file("a.dat"); },
             [](const std::string& p) { return kov_util_buf_to_file(p.c_str(), "abc", 3, "ab") == 0; }},
            {"copy", [this] { return state_.file("kov_client_cert.pfx"); },
             [this](const std::string& p) { return kov_util_copy_file(source_.c_str(), p.c_str()) == 0; }},
            {"PEM to PKCS#12", [this] { return state_.file("converted.pfx"); },
             [this](const std::string& p) { return kov_pem_to_pkcs12(pem_, "code", p); }},
            {"protected text", [] { return kov_protected_file_path("record.dat"); },
             [](const std::string&) { return kov_write_text_to_file("record.dat", 0, "<a/>"); }},
            {"log file", [] { return kov_log_file_path(); },
             [](const std::string&) {
                 FILE* file = kov_log_open_file();
                 if (file)
                     fclose(file);
                 return file != nullptr;
             }},
        };
    }

    // Uses lstat, so a link left at the path is reported as itself and not as its target. The mask
    // drops the file type but keeps the setuid, setgid and sticky bits, so one of those would also
    // fail a comparison with 0600.
    static mode_t mode_of(const std::string& path) {
        struct stat info{};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    kovtest::TempDir state_;
    kovtest::TempDir outside_;
    // Members are built in the order they are declared, so this and source_ must stay below
    // outside_.
    const std::string pem_ = outside_.file("c.pem");
    const std::string source_ = outside_.file("source");
    mode_t saved_umask_ = 022;
};

TEST_F(ClientFiles, CreatedPrivateAndExistingOnesMadePrivate) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        const std::string path = w.path();
        ASSERT_TRUE(w.write(path));
        EXPECT_EQ(mode_of(path), 0600u);
        // The mode passed when opening a file counts only on creation, so the second write has to
        // narrow an existing 0644 file by some other step.
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);  // left readable by an older version
        ASSERT_TRUE(w.write(path));
        EXPECT_EQ(mode_of(path), 0600u);
        unlink(path.c_str());
    }
}

TEST_F(ClientFiles, APlantedLinkNeverLeadsTheWriteElsewhere) {
    const std::string victim = outside_.file("victim");
    for (bool symbolic : {true, false}) {
        for (const Writer& w : writers()) {
            SCOPED_TRACE(std::string(w.name) + (symbolic ? ", symbolic link" : ", hard link"));
            // Text and mode are set afresh for each writer, so damage done by one is not blamed on
            // the next.
            kovtest::write_file(victim, "victim's own text");
            ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
            const std::string path = w.path();
            // The result is ignored because the folder already exists for the writers that put
            // their file straight into the state folder.
            mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);  // the log has a folder of its own
            unlink(path.c_str());
            // A hard link is a second name for the victim's own inode, so a check for symbolic
            // links alone would not notice it.
            ASSERT_EQ(symbolic ? symlink(victim.c_str(), path.c_str()) : link(victim.c_str(), path.c_str()), 0);
            w.write(path);  // refused, or written to a file of its own in place of the link
            EXPECT_EQ(kovtest::read_file(victim), "victim's own text");
            // Making the file private through the link would show here as 0600, even if the text
            // were untouched.
            EXPECT_EQ(mode_of(victim), 0644u);
            unlink(path.c_str());
        }
    }
}

}  // namespace
