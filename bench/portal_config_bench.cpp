// Parsing a large portal configuration (500 external gateways with 400
// region priorities each) into the configuration model, against libxml2's
// xmlReadMemory of the same text in the same run. Report the ratio
// PortalCfgParse / Libxml2Read.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <string>

#include "config/CKovPortalCfg.h"
#include "kov_log.h"

namespace {

// Builds one XML text in memory and times two parsers over it. Whichever benchmark asks first
// builds the text, ahead of its timed loop, and the static keeps it for the rest of the program,
// so both sides read the same bytes. Each iteration parses from scratch and frees its result
// inside the loop, so teardown counts on both sides.
const std::string& large_config() {
    static const std::string text = [] {
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy>\n"
                        "\t<portal-name>bench</portal-name>\n\t<portal-config-version>4100</portal-config-version>\n"
                        "\t<agent-ui><can-save-password>yes</can-save-password></agent-ui>\n"
                        "\t<gateways>\n\t\t<cutoff-time>5</cutoff-time>\n\t\t<external>\n\t\t\t<list>\n";
        char line[256];
        for (int g = 0; g < 500; ++g) {
            snprintf(line, sizeof line,
                     "\t\t\t\t<entry name=\"gw%d.example.net\">\n\t\t\t\t\t<description>Gateway %d</description>\n"
                     "\t\t\t\t\t<priority>%d</priority>\n\t\t\t\t\t<priority-rule>\n",
                     g, g, g % 5 + 1);
            s += line;
            for (int r = 0; r < 400; ++r) {
                // Priorities cycle through 1 to 6, shifted by the gateway number so that
                // neighbouring gateways differ: gateway 7, region 10 gives 17 % 6 + 1 = 6. At 56
                // bytes a line, these 200,000 entries make up about 11 MB of the text.
                snprintf(line, sizeof line,
                         "\t\t\t\t\t\t<entry name=\"R%03d\"><priority>%d</priority></entry>\n", r, (g + r) % 6 + 1);
                s += line;
            }
            s += "\t\t\t\t\t</priority-rule>\n\t\t\t\t</entry>\n";
        }
        s += "\t\t\t</list>\n\t\t</external>\n\t</gateways>\n</policy>\n";
        return s;
    }();
    return text;
}

void PortalCfgParse(benchmark::State& state) {
    // A global that is not restored, so benchmarks run later in this process see level 0 too.
    kov_debug_level = 0;
    const std::string& text = large_config();
    for (auto _ : state) {
        CKovPortalCfg cfg;
        int result = cfg.ParseConfig(text.c_str(), "R123");
        if (result != 0 || cfg.GetExternalGatewayCount() != 500)
            state.SkipWithError("parse failed");
        // Fetching the digest is part of the timed work.
        benchmark::DoNotOptimize(cfg.GetGatewayDigest());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(PortalCfgParse)->Unit(benchmark::kMillisecond);

void Libxml2Read(benchmark::State& state) {
    xmlInitParser();
    const std::string& text = large_config();
    for (auto _ : state) {
        // The name only labels the document in messages; no such file is opened. XML_PARSE_HUGE
        // lifts libxml2's built-in size limits.
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "portal.xml", nullptr,
                                      XML_PARSE_NONET | XML_PARSE_HUGE);
        if (!doc)
            state.SkipWithError("libxml2 refused the text");
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(Libxml2Read)->Unit(benchmark::kMillisecond);

}  // namespace
