/*
 * Starts a Python server as a child process, points a service object at it and turns the record
 * file it leaves behind into C++ structs. The constructor hands the child a temporary folder for
 * both the record and the uploaded files, and learns the port from the first line the child
 * prints. A test checks ok(), calls serve() before the service uploads, and afterwards compares
 * entries(), steps() or stored(). Those read the folder afresh on each call, so they show what has
 * been written by that moment.
 */
#pragma once
// tests/peers/log_registrar.py on a loopback port, with its record of the
// requests it saw read back as entries. Stopped by its destructor.
#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "child_process.h"
#include "kov_password.h"
#include "kov_paths.h"
#include "kovplatform/cert_store.h"
#include "test_support.h"
#include "tls_peer.h"

namespace kovtest {

class LogRegistrar {
public:
    // One line of the record. A key the line lacks leaves its field empty, false or 0, so an
    // absent value looks the same as one reported that way.
    struct Entry {
        std::string step;  // "registrar", "start", "put", "complete"
        bool clientCert = false;
        std::string fileName, schema, contentType, name;
        bool isSigned = false, knownToken = false;
        long long size = 0;
        std::vector<std::string> secrets;  // what a start handed out
    };

    // extra: further options ("--refuse", "put", "--no-receiver").
    explicit LogRegistrar(const std::vector<std::string>& extra = {}) {
        const TestPki& pki = TestPki::http_set();
        std::vector<std::string> arguments = {"/usr/bin/python3", source_dir() + "/peers/log_registrar.py",
                                              "--cert", pki.cert("valid"), "--key", pki.key("valid"),
                                              "--client-ca", pki.cert("client_ca"), "--record", folder_.file("record"),
                                              "--store", folder_.path()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::string line;
        // The child announces itself with a line such as "PORT 40123", from which substr(5) leaves
        // "40123". If the start, the read or the prefix fails, port_ stays 0 and ok() is false.
        if (child_.start(arguments) && child_.read_line(line) && line.rfind("PORT ", 0) == 0)
            port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    bool ok() const { return port_ != 0; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The service's uploads go here: the registrar's setting, its CA
    // trusted, and the log service's client certificate with its passphrase
    // in place.
    bool serve(CKovMSService& service) const {
        const TestPki& pki = TestPki::http_set();
        kovplatform::CertStore::root().add_encoded_certificate(read_file(pki.cert("root")));
        write_file(kov_full_path("lmx_cc.pfx"), read_file(pki.file("client.p12")));
        // Goes in as the room in the passphrase buffer; its value after the call is kept as the
        // passphrase length.
        uint32_t length = sizeof service.m_credentials.m_lmxCertPassphrase;
        if (kov_set_password("p12-pass", service.m_credentials.m_lmxCertPassphrase, &length) != 1)
            return false;
        service.m_credentials.m_nLmxCertPassphraseLen = length;
        // ok() is tested first, so the registrar setting is left untouched when the server did not
        // come up.
        return ok() && CKovRegKey("Settings", 1).SetRegValue("kov-lmx-server-registrar", host().c_str()) == 0;
    }
    // An uploaded file as it arrived (empty when none).
    std::string stored(const std::string& name) const {
        // A missing file and an uploaded empty one both give an empty string.
        return file_exists(folder_.file(name)) ? read_file(folder_.file(name)) : std::string();
    }

    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        if (!file_exists(folder_.file("record")))
            return out;
        const std::string text = read_file(folder_.file("record"));
        size_t start = 0;
        while (start < text.size()) {
            // The last line may lack its newline: end is then the text's size, start becomes size
            // + 1 and the loop ends.
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            // The length is passed because a line inside text has no terminator of its own. A line
            // that does not parse, a blank one for example, is skipped.
            if (cJSON* json = cJSON_ParseWithLength(text.data() + start, end - start)) {
                out.push_back(entry_of(json));
                // entry_of has copied the strings by now, so the tree can go.
                cJSON_Delete(json);
            }
            start = end + 1;
        }
        return out;
    }
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const Entry& e : entries())
            out.push_back(e.step);
        return out;
    }

private:
    static std::string text(cJSON* json, const char* key) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
        return cJSON_IsString(item) ? item->valuestring : "";
    }
    static bool flag(cJSON* json, const char* key) {
        return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(json, key));
    }
    static Entry entry_of(cJSON* json) {
        Entry e;
        e.step = text(json, "step");
        e.clientCert = flag(json, "client_cert");
        e.fileName = text(json, "fileName");
        e.schema = text(json, "schema");
        e.contentType = text(json, "content_type");
        e.name = text(json, "name");
        e.isSigned = flag(json, "signed");
        e.knownToken = flag(json, "known_token");
        const cJSON* size = cJSON_GetObjectItemCaseSensitive(json, "size");
        // valuedouble is read because valueint stops at INT_MAX: a size of 3000000000 comes
        // through whole.
        e.size = cJSON_IsNumber(size) ? static_cast<long long>(size->valuedouble) : 0;
        const cJSON* list = cJSON_GetObjectItemCaseSensitive(json, "secrets");
        const cJSON* item = nullptr;
        // With no "secrets" list the loop runs zero times; items that are not strings are passed
        // over.
        cJSON_ArrayForEach(item, list) if (cJSON_IsString(item)) e.secrets.emplace_back(item->valuestring);
        return e;
    }

    // Declared before child_ and so destroyed after it: the process object goes first, then the
    // folder it was given to write in.
    TempDir folder_;
    ChildProcess child_;
    uint16_t port_ = 0;
};

}  // namespace kovtest
