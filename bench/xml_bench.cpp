// Parsing and printing a large portal configuration with the object store,
// against libxml2 on the same text in the same run. BM_ParseAndFreeRatio and
// BM_PrintRatio run both sides in turns within one loop and report the
// ratio of their CPU times (ours / libxml2); the Kov*/Libxml2* pairs give
// the figures per thread count.
//
// Both sides run with the C library's heap trimming off: otherwise each free
// of a whole document hands the top of the heap back to the system and the
// next parse takes a page fault for each page again, so that either side's
// figure depends mostly on which benchmark ran before it (a long-running
// process, whose heap top is held by other blocks, rarely trims).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>

#include <cstdio>
#include <ctime>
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

[[maybe_unused]] const bool heap_kept = [] {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    return true;
}();

void setup() {
    kov_debug_level = 0;
    xmlInitParser();
}

double thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

bool kov_parse_and_free(const std::string& text) {
    kov_mem_stats stats{};
    char error[kov_xml_error_size] = "";
    kov_objdb* doc = kov_obj_xml_from_buf_base(&stats, text.c_str(), error);
    kov_objdb_free(doc);
    return doc != nullptr;
}

bool libxml2_parse_and_free(const std::string& text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "config.xml", nullptr, 0);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

// Each side's CPU time per iteration (ns summed over the run) and ours
// over libxml2's.
void report_ratio(benchmark::State& state, double ours, double reference) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n / 1e6;
    state.counters["libxml2_ms"] = reference / n / 1e6;
    state.counters["ratio_ours_to_libxml2"] = reference > 0 ? ours / reference : 0;
}

// One thread: ours and libxml2 in turns on the same text; CPU time of each.
void BM_ParseAndFreeRatio(benchmark::State& state) {
    const std::string& text = portal_config();
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        double start = thread_cpu_ns();
        bool ok = kov_parse_and_free(text);
        double middle = thread_cpu_ns();
        ok = libxml2_parse_and_free(text) && ok;
        double end = thread_cpu_ns();
        if (!ok)
            state.SkipWithError("parse failed");
        ours += middle - start;
        reference += end - middle;
    }
    report_ratio(state, ours, reference);
}

void BM_PrintRatio(benchmark::State& state) {
    const std::string& text = portal_config();
    kov_mem_stats stats{};
    char error[kov_xml_error_size] = "";
    kov_objdb* doc = kov_obj_xml_from_buf_base(&stats, text.c_str(), error);
    xmlDocPtr reference_doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "config.xml", nullptr, 0);
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        double start = thread_cpu_ns();
        char* out = nullptr;
        uint32_t length = 0;
        if (kov_obj_xml_print_to_buf(&stats, doc->root, &out, &length) != 0)
            state.SkipWithError("print failed");
        kov_obj_xml_free_buf(&stats, out, length);
        double middle = thread_cpu_ns();
        xmlChar* dumped = nullptr;
        int dumped_length = 0;
        xmlDocDumpMemory(reference_doc, &dumped, &dumped_length);
        if (!dumped)
            state.SkipWithError("print failed");
        xmlFree(dumped);
        double end = thread_cpu_ns();
        ours += middle - start;
        reference += end - middle;
    }
    kov_objdb_free(doc);
    xmlFreeDoc(reference_doc);
    report_ratio(state, ours, reference);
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

BENCHMARK(BM_ParseAndFreeRatio)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); });
BENCHMARK(BM_PrintRatio)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); });
BENCHMARK(BM_KovParse)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); })->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); })->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_KovPrint)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); });
BENCHMARK(BM_Libxml2Print)->Unit(benchmark::kMillisecond)->Setup([](const benchmark::State&) { setup(); });
