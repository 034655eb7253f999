#pragma once
// The host-information report text: the version-4 report built from the
// host's facts, the fixed minimal report, and the edits made to a stored
// report (a fresh network-interface block, the missing-patches section).
#include <ctime>
#include <string>

// What the report says of the host. Facts the platform cannot give stay
// empty; nothing is made up for them.
struct KovHipHostFacts {
    std::string clientVersion;
    std::string osDescription;  // "Microsoft Windows UWP <device family>"
    std::string hostName;       // already XML-escaped
    std::string nicBlock;       // "<network-interface>\n" ... "</network-interface>\n"
    struct tm generated = {};   // local time of the report
};

// Lines 1 and 2 of every report; the senders replace them by their head.
inline constexpr size_t KOV_HIP_REPORT_PREAMBLE = 52;

// The version-4 report.
std::string kov_hip_build_report(const KovHipHostFacts& facts);

// The report stored when the portal does not collect host information.
std::string kov_hip_minimal_report();

// The report with its network-interface block replaced by block; the report
// unchanged (and a log line) when it has no complete block.
std::string kov_hip_replace_nic_block(const std::string& report, const std::string& block);

// The missing-patches section of a report with the line end after it, or
// the empty text.
std::string kov_hip_missing_patch_section(const std::string& report);

// The network-interface block of a device without adapters.
std::string kov_hip_empty_nic_block();
