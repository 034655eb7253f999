// The app's zip writer: MS-DOS time stamps, entry names, refused arguments,
// and the archive it leaves (or does not leave) behind, read back by
// python's zipfile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "QvZipFile.h"
#include "test_support.h"
#include "zip_listing.h"

namespace {

// Takes plain ints so that the braced lists in the tests need no casts. Each value is narrowed to
// the 16 bits of its field, so it must lie between 0 and 65535.
QvZipTime stamp(int year, int month, int day, int hour, int minute, int second) {
    QvZipTime time{};
    time.year = static_cast<uint16_t>(year);
    time.month = static_cast<uint16_t>(month);
    time.day = static_cast<uint16_t>(day);
    time.hour = static_cast<uint16_t>(hour);
    time.minute = static_cast<uint16_t>(minute);
    time.second = static_cast<uint16_t>(second);
    return time;
}

struct Written {
    int result;
    std::vector<std::string> messages;
};

// Runs the writer and gathers its messages in the order they come. The pointer array borrows from
// the strings in files, so it holds only while files lives, which covers the call. The count comes
// from files alone: times must have at least as many entries, for only its data pointer is passed
// on.
Written write(const std::string& archive, const std::vector<std::string>& files, const std::vector<QvZipTime>& times) {
    std::vector<const char*> paths;
    // The loop variable must stay a reference: a copy would die at the end of each pass and leave
    // its c_str() dangling in paths.
    for (const std::string& file : files)
        paths.push_back(file.c_str());
    Written written{};
    written.result = qv_zip_write(archive.c_str(), paths.data(), times.data(), static_cast<int>(paths.size()),
                                  [&](const std::string& line) { written.messages.push_back(line); });
    return written;
}

// Looks for the text anywhere in a line, so a test need not know what the writer puts around it.
// With no messages the answer is false.
bool said(const Written& written, const std::string& text) {
    for (const std::string& line : written.messages)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// The date is the upper half of the packed value: years since 1980 from bit 9, the month from bit
// 5, then the day. 1980-1-1 is therefore 1 << 5 | 1 = 0x0021. The clock is the lower half: the
// hour from bit 11, the minute from bit 5, then half the seconds, so 59 seconds become 29. Years
// the seven bits cannot hold go to the nearest end of the range.
TEST(QvZipFile, DosDateAndTime) {
    struct Case {
        QvZipTime time;
        uint16_t date;
        uint16_t clock;
    } cases[] = {
        {stamp(1980, 1, 1, 0, 0, 0), 0x0021, 0},
        {stamp(1980, 1, 1, 0, 0, 59), 0x0021, 29},  // seconds halved
        {stamp(2024, 2, 29, 23, 59, 58), static_cast<uint16_t>((44 << 9) | (2 << 5) | 29),
         static_cast<uint16_t>((23 << 11) | (59 << 5) | 29)},
        {stamp(1979, 12, 31, 23, 59, 59), 0x0021, 0},  // before 1980: its first moment
        {stamp(1601, 1, 1, 0, 0, 0), 0x0021, 0},
        {stamp(2108, 1, 1, 0, 0, 0), static_cast<uint16_t>((127 << 9) | (12 << 5) | 31),
         static_cast<uint16_t>((23 << 11) | (59 << 5) | 29)},  // after 2107: its last moment
    };
    for (const Case& c : cases) {
        uint32_t packed = qv_zip_dos_date_time(c.time);
        EXPECT_EQ(packed >> 16, c.date) << c.time.year;
        EXPECT_EQ(packed & 0xFFFFu, c.clock) << c.time.year;
    }
}

// Both slashes separate folders on every platform, and only the last one counts. Dots have no part
// in it: "KovQvS.log.old" keeps both endings, and a path without a folder comes back whole.
TEST(QvZipFile, EntryNameIsTheBareFileName) {
    EXPECT_EQ(qv_zip_entry_name("/var/lib/tirnel/DiagOutputDir/KovQvS.log"), "KovQvS.log");
    EXPECT_EQ(qv_zip_entry_name("C:\\Local\\DiagOutputDir\\KovQvS.log.old"), "KovQvS.log.old");
    EXPECT_EQ(qv_zip_entry_name("kov_qv_event.log"), "kov_qv_event.log");
}

// The input file exists and the arrays are filled, so each call is refused for the one argument
// that is wrong in it: a count of zero or less, a missing array, or an archive path that is empty
// or null.
TEST(QvZipFile, BadArgumentsCreateNothing) {
    kovtest::TempDir dir;
    const std::string archive = dir.file("QV.zip");
    const std::string file = dir.file("a.log");
    kovtest::write_file(file, "a");
    const char* paths[] = {file.c_str()};
    QvZipTime times[] = {stamp(2020, 1, 1, 0, 0, 0)};
    EXPECT_EQ(QvZipFile(archive.c_str(), paths, times, 0), kQvZipBadArguments);
    EXPECT_EQ(QvZipFile(archive.c_str(), paths, times, -1), kQvZipBadArguments);
    EXPECT_EQ(QvZipFile(archive.c_str(), nullptr, times, 1), kQvZipBadArguments);
    EXPECT_EQ(QvZipFile(archive.c_str(), paths, nullptr, 1), kQvZipBadArguments);
    EXPECT_EQ(QvZipFile("", paths, times, 1), kQvZipBadArguments);
    EXPECT_EQ(QvZipFile(nullptr, paths, times, 1), kQvZipBadArguments);
    EXPECT_FALSE(kovtest::file_exists(archive));
}

// Covers a large file, an empty one and a small one in a single archive, and shows that entries
// keep the order of the arguments. The stamps are read back after rounding: second 57 is stored as
// 28 and read as 56, and 1970 becomes the first moment of 1980.
TEST(QvZipFile, WritesEachFileUnderItsNameAndStamp) {
    kovtest::TempDir dir;
    mkdir(dir.file("one").c_str(), 0700);
    mkdir(dir.file("two").c_str(), 0700);
    const std::string archive = dir.file("QV.zip");
    kovtest::write_file(archive, "an older archive, replaced");
    // Set outright, whatever the umask, so that the 0600 checked at the end cannot be the mode the
    // older archive already had.
    chmod(archive.c_str(), 0644);
    kovtest::write_file(dir.file("one/x.log"), std::string(100000, 'x'));
    kovtest::write_file(dir.file("two/x.log"), "");
    kovtest::write_file(dir.file("b.log"), "b\n");
    Written written = write(archive, {dir.file("one/x.log"), dir.file("two/x.log"), dir.file("b.log")},
                            {stamp(2019, 6, 1, 12, 34, 57), stamp(1980, 1, 1, 0, 0, 0), stamp(1970, 1, 1, 0, 0, 0)});
    ASSERT_EQ(written.result, kQvZipOk);
    // Two files of one name in different folders give two entries of that name.
    EXPECT_EQ(kovtest::zip_listing(archive),
              "x.log 100000 2019-6-1 12:34:56 \n"
              "x.log 0 1980-1-1 0:0:0 \n"
              "b.log 2 1980-1-1 0:0:0 \n");
    struct stat info{};
    ASSERT_EQ(stat(archive.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID
    // and sticky, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The good file comes first, so a failure at the second must also undo whatever was begun for the
// first. The link points to a readable file: it is refused for being a link, not for what it leads
// to.
TEST(QvZipFile, AFailedFileLeavesNoArchive) {
    kovtest::TempDir dir;
    const std::string archive = dir.file("QV.zip");
    kovtest::write_file(dir.file("a.log"), "a");
    mkdir(dir.file("folder.log").c_str(), 0700);
    symlink(dir.file("a.log").c_str(), dir.file("link.log").c_str());
    for (const char* second : {"missing.log", "folder.log", "link.log"}) {
        Written written = write(archive, {dir.file("a.log"), dir.file(second)},
                                {stamp(2020, 1, 1, 0, 0, 0), stamp(2020, 1, 1, 0, 0, 0)});
        EXPECT_EQ(written.result, kQvZipFailed) << second;
        EXPECT_TRUE(said(written, "error in opening " + dir.file(second) + " for reading")) << second;
        EXPECT_FALSE(kovtest::file_exists(archive)) << second;
    }
}

// Both names lead to the same target file, one by its path and one as a second name of the same
// inode. Writing through either would change the target, so the last check reads it once for both.
TEST(QvZipFile, ALinkInThePlaceOfTheArchiveIsRefused) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("a.log"), "a");
    kovtest::write_file(dir.file("target"), "untouched");
    const std::string symbolic = dir.file("symbolic.zip");
    const std::string hard = dir.file("hard.zip");
    ASSERT_EQ(symlink(dir.file("target").c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(link(dir.file("target").c_str(), hard.c_str()), 0);
    for (const std::string& archive : {symbolic, hard}) {
        Written written = write(archive, {dir.file("a.log")}, {stamp(2020, 1, 1, 0, 0, 0)});
        EXPECT_EQ(written.result, kQvZipFailed) << archive;
        EXPECT_TRUE(said(written, "error opening " + archive)) << archive;
        // lstat looks at the name itself, where stat would follow the symbolic link and report on
        // the target instead.
        struct stat info{};
        EXPECT_EQ(lstat(archive.c_str(), &info), 0) << "the link stays: " << archive;
    }
    EXPECT_EQ(kovtest::read_file(dir.file("target")), "untouched");
}

}  // namespace
