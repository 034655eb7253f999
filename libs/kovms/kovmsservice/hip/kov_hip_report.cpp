/*
 * Builds the host report as plain text and edits it by searching for literal tags, without parsing
 * XML. An edit finds the first opening tag, then the first closing tag after it, and takes one
 * more character so the line end goes with the section. The functions keep no state and return new
 * strings. Tabs, line ends and the length of the first lines matter, because the reporter works on
 * this text with exact matches and fixed offsets.
 */
#include "hip/kov_hip_report.h"

#include <cstdio>

#include "kov_log.h"

namespace {

constexpr char kNicOpen[] = "<network-interface>";
constexpr char kNicClose[] = "</network-interface>";
// The tabs belong to the marker, so the section is cut from the start of its line; one indented
// differently is not found.
constexpr char kPatchOpen[] = "\t\t\t<missing-patches>";
constexpr char kPatchClose[] = "</missing-patches>";

std::string generate_time(const struct tm& t) {
    char text[64];
    // tm_mon counts from 0 and tm_year from 1900. The fixed width of 19 characters keeps the first
    // three lines at the length the reporter's plain prefix expects.
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The text from at through the closing tag and the one character after it.
size_t end_after(const std::string& text, size_t close, size_t closeLength) {
    size_t end = close + closeLength + 1;
    // A closing tag at the very end has no character after it; without this bound, substr in the
    // replacement would throw.
    return end > text.size() ? text.size() : end;
}

}  // namespace

std::string kov_hip_empty_nic_block() {
    return "<network-interface>\n\t\t\t</network-interface>\n";
}

std::string kov_hip_build_report(const KovHipHostFacts& facts) {
    std::string report;
    report.reserve(1024 + facts.nicBlock.size());
    report += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    report += "<hip-report>\n";
    report += "\t<generate-time>";
    report += generate_time(facts.generated);
    report += "</generate-time>\n";
    report += "\t<hip-report-version>4</hip-report-version>\n";
    report += "\t<categories>\n";
    report += "\t\t<entry name=\"host-info\">\n";
    report += "\t\t\t<client-version>" + facts.clientVersion + "</client-version>\n";
    report += "\t\t\t<os>" + facts.osDescription + "</os>\n";
    report += "\t\t\t<os-vendor>Microsoft</os-vendor>\n";
    report += "\t\t\t<domain></domain>\n";
    report += "\t\t\t<host-name>" + facts.hostName + "</host-name>\n";
    // The block brings no indentation for its first line, so it is written here. A later
    // replacement starts at the tag and keeps these tabs.
    report += "\t\t\t";
    report += facts.nicBlock.empty() ? kov_hip_empty_nic_block() : facts.nicBlock;
    report += "\t\t</entry>\n";
    report += "\t</categories>\n";
    report += "</hip-report>\n";
    return report;
}

std::string kov_hip_minimal_report() {
    // This text has no host-info entry and no network-interface block, so InsertManagedBlock and
    // kov_hip_replace_nic_block return it unchanged.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hip-report>\n\t<generate-time>07/01/2010 00:48:44"
           "</generate-time></hip-report>";
}

std::string kov_hip_replace_nic_block(const std::string& report, const std::string& block) {
    size_t open = report.find(kNicOpen);
    if (open == std::string::npos) {
        KOV_DEBUG("There is no <network-interface> in hip report\n");
        return report;
    }
    size_t close = report.find(kNicClose, open);
    if (close == std::string::npos) {
        KOV_ERROR("There is no </network-interface> in hip report\n");
        return report;
    }
    size_t end = end_after(report, close, sizeof kNicClose - 1);
    return report.substr(0, open) + block + report.substr(end);
}

std::string kov_hip_missing_patch_section(const std::string& report) {
    if (report.empty()) {
        KOV_DEBUG("Hip report is empty.\n");
        return std::string();
    }
    size_t open = report.find(kPatchOpen);
    if (open == std::string::npos) {
        KOV_DEBUG("Cannot find <missing-patches> in hip report.\n");
        return std::string();
    }
    size_t close = report.find(kPatchClose, open);
    if (close == std::string::npos) {
        KOV_DEBUG("Cannot find </missing-patches> in hip report.\n");
        return std::string();
    }
    return report.substr(open, end_after(report, close, sizeof kPatchClose - 1) - open);
}
