/*
 * Runs a Python test server as a child process and exchanges data with it through files in a
 * temporary folder. The constructor writes the script file, starts the child and reads its output
 * up to the line that gives the port. From then on the child's record file, one JSON object per
 * line, is the source for requests() and the calls built on it, while set_script swaps the script
 * file under the running peer. Each query reads the record afresh, so nothing is cached between
 * calls.
 */
#include "vpn_test_peer.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

namespace kovtest {

namespace {

// A missing item and one that is not a string both give an empty string.
std::string text_of(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

// Reads a list of two-element arrays, such as [["a","1"],["a","2"]], so order and repeated names
// survive. Entries that are not two strings are skipped, and a missing list gives an empty result.
std::vector<std::pair<std::string, std::string>> pairs_of(const cJSON* object, const char* name) {
    std::vector<std::pair<std::string, std::string>> out;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(object, name);
    const cJSON* pair = nullptr;
    cJSON_ArrayForEach(pair, list) {
        const cJSON* key = cJSON_GetArrayItem(pair, 0);
        const cJSON* value = cJSON_GetArrayItem(pair, 1);
        if (cJSON_IsString(key) && cJSON_IsString(value))
            out.emplace_back(key->valuestring, value->valuestring);
    }
    return out;
}

// A record file that does not exist yet counts as zero lines.
size_t line_count(const std::string& path) {
    std::ifstream in(path);
    size_t count = 0;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            ++count;
    return count;
}

}  // namespace

// Names come in the order they were sent, with repeated ones kept.
std::vector<std::string> PeerRequest::form_names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : form)
        names.push_back(name);
    return names;
}

// The first match wins when a name repeats. An empty result means either an empty value or no such
// field; has_field tells the two apart.
std::string PeerRequest::field(const std::string& name) const {
    for (const auto& [key, value] : form)
        if (key == name)
            return value;
    return "";
}

bool PeerRequest::has_field(const std::string& name) const {
    for (const auto& [key, value] : form)
        if (key == name)
            return true;
    return false;
}

// HTTP header names ignore case, hence strcasecmp here and an exact comparison for form fields.
std::string PeerRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return "";
}

VpnTestPeer::VpnTestPeer(const Options& options) : record_(dir_.file("requests.jsonl")), script_(dir_.file("script.json")) {
    // The prefix comes before the interpreter, so when given, its first word is the program
    // started and python3 becomes one of its arguments.
    std::vector<std::string> arguments = options.command_prefix;
    arguments.insert(arguments.end(), {"/usr/bin/python3", source_dir() + "/peers/vpn_test_peer.py", "--address",
                                       options.address, "--port", std::to_string(options.port), "--record", record_,
                                       "--modules", options.modules});
    if (!options.cert.empty())
        arguments.insert(arguments.end(), {"--cert", options.cert, "--key", options.key});
    if (!options.client_ca.empty())
        arguments.insert(arguments.end(), {"--client-ca", options.client_ca});
    if (!options.script_json.empty()) {
        write_file(script_, options.script_json);
        arguments.insert(arguments.end(), {"--script", script_});
    } else {
        // The peer gets a script path even without a script, so that set_script can supply one
        // later.
        write_file(script_, "{}");
        arguments.insert(arguments.end(), {"--script", script_});
    }
    for (const auto& [user, password] : options.users)
        arguments.insert(arguments.end(), {"--user", user + ":" + password});
    for (const auto& [key, value] : options.sets)
        arguments.insert(arguments.end(), {"--set", key + "=" + value});
    // Standard output is a pipe because the start lines are read from it; errors go to a file so
    // they can be shown if no port arrives.
    ChildProcess::Options child_options{ChildProcess::Output::pipe(),
                                        ChildProcess::Output::file(dir_.file("peer.err")), ""};
    if (!child_.start(arguments, child_options))
        return;
    std::string line;
    // Blocks until the port line or the end of the output. "PORT 40123" gives 40123, and the lines
    // read up to there, that one included, stay available to start_value.
    while (child_.read_line(line)) {
        start_lines_.push_back(line);
        if (line.rfind("PORT ", 0) == 0) {
            port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
            break;
        }
    }
    if (port_ == 0)
        fprintf(stderr, "vpn_test_peer did not start:\n%s\n", read_file(dir_.file("peer.err")).c_str());
}

// Stopping here, before any member is destroyed, ends the peer while its folder still exists.
VpnTestPeer::~VpnTestPeer() { child_.stop(); }

std::string VpnTestPeer::start_value(const std::string& prefix) const {
    // The added space makes the match cover a whole word: "PORT" finds "PORT 40123" and returns
    // "40123", but does not match "PORTS 1".
    for (const std::string& line : start_lines_)
        if (line.rfind(prefix + " ", 0) == 0)
            return line.substr(prefix.size() + 1);
    return "";
}

void VpnTestPeer::set_script(const std::string& json) {
    // Written whole and renamed, so the peer never reads half a script.
    std::string temporary = script_ + ".new";
    write_file(temporary, json);
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // replaces the old script in a single step.
    std::rename(temporary.c_str(), script_.c_str());
}

std::vector<PeerRequest> VpnTestPeer::requests(const std::string& path) const {
    std::vector<PeerRequest> out;
    // The loop keeps the returned vector alive to its end, so matching entries can be moved out
    // instead of copied.
    for (PeerRequest& request : requests())
        if (request.path == path)
            out.push_back(std::move(request));
    return out;
}

std::vector<PeerRequest> VpnTestPeer::requests() const {
    std::vector<PeerRequest> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
        // The deleter frees the parsed tree at the end of each pass, also on the early continue.
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(line.c_str()), cJSON_Delete);
        if (!json)
            continue;  // a line still being written
        PeerRequest request;
        request.method = text_of(json.get(), "method");
        request.path = text_of(json.get(), "path");
        request.query = pairs_of(json.get(), "query");
        request.headers = pairs_of(json.get(), "headers");
        request.form = pairs_of(json.get(), "form");
        request.body = text_of(json.get(), "body");
        request.request_line = text_of(json.get(), "request_line");
        const cJSON* status = cJSON_GetObjectItemCaseSensitive(json.get(), "answer_status");
        request.answer_status = cJSON_IsNumber(status) ? status->valueint : 0;
        const cJSON* arrival = cJSON_GetObjectItemCaseSensitive(json.get(), "arrival");
        // Taken from valuedouble because valueint is only an int and would cap a large value; a
        // double holds whole numbers exactly up to 2^53. A missing number gives 0 and sorts first.
        request.arrival = cJSON_IsNumber(arrival) ? static_cast<uint64_t>(arrival->valuedouble) : 0;
        out.push_back(std::move(request));
    }
    // In the order the peer read them, not the order it finished answering.
    std::stable_sort(out.begin(), out.end(),
                     [](const PeerRequest& a, const PeerRequest& b) { return a.arrival < b.arrival; });
    return out;
}

std::vector<PeerRequest> VpnTestPeer::requests_to(const std::string& path) const {
    std::vector<PeerRequest> out;
    for (PeerRequest& request : requests())
        if (request.path == path)
            out.push_back(std::move(request));
    return out;
}

// Satisfied by count or more recorded lines, counted from the start of the record and not from the
// time of the call.
bool VpnTestPeer::wait_for_requests(size_t count) const {
    return wait_until([&] { return line_count(record_) >= count; });
}

}  // namespace kovtest
