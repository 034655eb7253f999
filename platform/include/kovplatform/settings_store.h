#pragma once
// Local settings containers. Each container is one JSON object file in the
// state directory ("LocalSettings/<name>.json"; the root container, named
// "", is "LocalSettings.json"), mode 0600, replaced atomically on every write
// (temporary file, fsync, rename, fsync of the folder), so a reader or a
// process killed mid-write only ever leaves the old or the new file.
//
// Value forms inside a container:
//   "name": "text"                                   a string value
//   "name": {"base64": "...", "length": N}           a binary value
//   "name": {"base64": "...", "length": N, "text": true}
//                                                    a string value whose bytes
//                                                    are not UTF-8 (kept exact)
// Anything else (a number, for instance) is a value of another type.
//
// Writes are serialised within the process and, through a lock file, between
// processes. Reading a missing container never creates it.
#include <string>
#include <string_view>

namespace kovplatform {

inline constexpr std::string_view kRootContainer = "";

enum class SettingStatus {
    Ok,
    NoContainer,  // the container does not exist
    NoValue,      // the container has no value of that name
    WrongType,    // the value is not of the kind asked for
    Broken,       // the container file or the value cannot be decoded; reads as unset
};

enum class SettingWrite {
    Written,
    // The old container file could not be parsed; it was kept beside the new
    // one as "<file>.broken" ("<file>.broken-2" and on when an earlier damage
    // holds that name), named in a platform notice, and the new container
    // holds only this value.
    WrittenOverBroken,
};

// A string value (also a string stored with non-UTF-8 bytes). Throws
// PlatformError for an invalid container name or when the file exists but
// cannot be read.
SettingStatus read_setting_string(std::string_view container, std::string_view name,
                                  std::string& out);

// A binary value, byte-exact; a string value reads as its bytes.
SettingStatus read_setting_binary(std::string_view container, std::string_view name,
                                  std::string& out);

// Stores a string value, replacing any older value of the name; creates the
// container when missing. Throws PlatformError when the file cannot be
// written (the old file then stays as it was).
SettingWrite write_setting_string(std::string_view container, std::string_view name,
                                  std::string_view text);

// Stores a binary value as Base64 text with its exact length.
SettingWrite write_setting_binary(std::string_view container, std::string_view name,
                                  std::string_view bytes);

bool setting_container_exists(std::string_view container);

// The container's file path (for diagnostics and tests).
std::string setting_container_path(std::string_view container);

const char* setting_status_text(SettingStatus status);

}  // namespace kovplatform
