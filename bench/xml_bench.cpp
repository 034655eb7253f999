// Parsing and printing a large portal configuration with the object store,
// against libxml2 on the same text in the same run. Compare
// Kov*/Libxml2* pairs of equal thread counts.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <string>

#include "kov_log.h"
#include "kov_obj_xml.h"

namespace {

// About 1 MB: a portal configuration with many gateways, each with its
// priority rules, addresses and descriptions, and long member lists.
const std::string& portal_config() {
    static const std::string text = [] {
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy>\n";
        s += "\t<portal-name>portal-1</portal-name>\n\t<portal-config-version>4100</portal-config-version>\n";
        s += "\t<gateways>\n\t\t<cutoff-time>5</cutoff-time>\n\t\t<external>\n\t\t\t<list>\n";
        char line[512];
        for (int i = 0; i < 2000; ++i) {
            snprintf(line, sizeof line,
                     "\t\t\t\t<entry name=\"gw%d.example.net\" id=\"%d\">\n"
                     "\t\t\t\t\t<priority-rule>\n"
                     "\t\t\t\t\t\t<entry name=\"Any\">\n\t\t\t\t\t\t\t<priority>%d</priority>\n\t\t\t\t\t\t</entry>\n"
                     "\t\t\t\t\t\t<entry name=\"Region-%d\">\n\t\t\t\t\t\t\t<priority>1</priority>\n\t\t\t\t\t\t</entry>\n"
                     "\t\t\t\t\t</priority-rule>\n"
                     "\t\t\t\t\t<ip-address>10.%d.%d.1</ip-address>\n"
                     "\t\t\t\t\t<manual>yes</manual>\n"
                     "\t\t\t\t\t<description>Gateway %d &amp; backup &lt;site %d&gt;</description>\n"
                     "\t\t\t\t</entry>\n",
                     i, i, i % 5 + 1, i % 17, i / 256, i % 256, i, i % 40);
            s += line;
        }
        s += "\t\t\t</list>\n\t\t</external>\n\t</gateways>\n\t<split-tunnel>\n\t\t<include>\n";
        for (int i = 0; i < 4000; ++i) {
            snprintf(line, sizeof line, "\t\t\t<member>10.%d.%d.0/24</member>\n", i / 256, i % 256);
            s += line;
        }
        s += "\t\t</include>\n\t</split-tunnel>\n\t<hip-collection>\n\t\t<custom-checks>\n";
        for (int i = 0; i < 1000; ++i) {
            snprintf(line, sizeof line,
                     "\t\t\t<entry name=\"HKLM\\Software\\Vendor%d\" type=\"registry\" check=\"exists\">\n"
                     "\t\t\t\t<default-value-data>%d</default-value-data>\n\t\t\t</entry>\n",
                     i, i);
            s += line;
        }
        s += "\t\t</custom-checks>\n\t</hip-collection>\n</policy>\n";
        return s;
    }();
    return text;
}

void setup() {
    kov_debug_level = 0;
    xmlInitParser();
}

void BM_KovParse(benchmark::State& state) {
    const std::string& text = portal_config();
    for (auto _ : state) {
        kov_mem_stats stats{};
        char error[kov_xml_error_size] = "";
        kov_objdb* doc = kov_obj_xml_from_buf_base(&stats, text.c_str(), error);
        if (!doc)
            state.SkipWithError("parse failed");
        kov_objdb_free(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Libxml2Parse(benchmark::State& state) {
    const std::string& text = portal_config();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "config.xml", nullptr, 0);
        if (!doc)
            state.SkipWithError("parse failed");
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_KovPrint(benchmark::State& state) {
    kov_mem_stats stats{};
    char error[kov_xml_error_size] = "";
    kov_objdb* doc = kov_obj_xml_from_buf_base(&stats, portal_config().c_str(), error);
    for (auto _ : state) {
        char* out = nullptr;
        uint32_t length = 0;
        if (kov_obj_xml_print_to_buf(&stats, doc->root, &out, &length) != 0)
            state.SkipWithError("print failed");
        kov_obj_xml_free_buf(&stats, out, length);
    }
    kov_objdb_free(doc);
}

void BM_Libxml2Print(benchmark::State& state) {
    const std::string& text = portal_config();
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "config.xml", nullptr, 0);
    for (auto _ : state) {
        xmlChar* out = nullptr;
        int length = 0;
        xmlDocDumpMemory(doc, &out, &length);
        if (!out)
            state.SkipWithError("print failed");
        xmlFree(out);
    }
    xmlFreeDoc(doc);
}

}  // namespace

BENCHMARK(BM_KovParse)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); })->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); })->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_KovPrint)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); });
BENCHMARK(BM_Libxml2Print)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); });
