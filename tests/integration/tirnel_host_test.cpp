// tirnel-host and libtirnel.so as built: the command line, a connect that
// fails with a one-line reason, and the module's exports.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kovplatform/runtime_classes.h"
#include "service_test_support.h"
#include "test_support.h"

namespace {

std::string bin(const std::string& name) { return kovtest::output_dir() + "/" + name; }

struct Result {
    int status = -1;
    std::string err;
};

// The host runs in a network namespace of its own with only loopback, where
// creating one is allowed, so that nothing it starts reaches past loopback.
std::string private_network_prefix() {
    static const std::string prefix =
        kovtest::run_command("unshare --net true 2>/dev/null") == 0
            ? "unshare --net sh -c 'ip link set lo up && exec \"$0\" \"$@\"' "
            : "";
    return prefix;
}

Result run_host(const std::string& arguments, const kovtest::TempDir& dir) {
    std::string err_file = dir.file("stderr.txt");
    std::string command = private_network_prefix() + bin("tirnel-host") + " " + arguments + " >/dev/null 2>" + err_file;
    int raw = system(command.c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.err = kovtest::read_file(err_file);
    return result;
}

TEST(TirnelHost, CommandLine) {
    kovtest::TempDir dir;
    EXPECT_EQ(run_host("--help", dir).status, 0);
    Result bad = run_host("connect", dir);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "tirnel-host: connect needs --profile FILE\n");
    Result missing = run_host("connect --profile " + dir.file("none.json"), dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("refused"), std::string::npos);
}

TEST(TirnelHost, ConnectFailureEndsWithOneLineReason) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"),
                        "{\"servers\": [\"127.0.0.1:4443\"], \"custom_configuration\": \"<pluginschema><credentials>"
                        "<credential><user>demo</user><pass>Demo-Secret</pass></credential></credentials>"
                        "</pluginschema>\"}");
    kovtest::write_file(dir.file("prompts.txt"), "# no prompt expected\n");
    kovtest::keep_probes_local_in(dir.file("state"));
    Result result = run_host("connect --channel memory --profile " + dir.file("profile.json") + " --state-dir " +
                                 dir.file("state") + " --prompts " + dir.file("prompts.txt"),
                             dir);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("tirnel-host: connection ended: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    std::string log = kovtest::read_file(dir.file("state/DiagOutputDir/KovQvS.log"));
    EXPECT_NE(log.find("StartKovAgent entered"), std::string::npos);
    EXPECT_NE(log.find("StopKovAgent finished"), std::string::npos);
    EXPECT_EQ(log.find("Demo-Secret"), std::string::npos);

    kovtest::write_file(dir.file("empty.json"), "{\"servers\": []}");
    Result none = run_host("connect --channel memory --profile " + dir.file("empty.json") + " --state-dir " +
                               dir.file("state"),
                           dir);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("Cannot find portal address."), std::string::npos) << none.err;
}

TEST(TirnelHost, ModuleExportsTheActivationEntryAndCjson) {
    void* handle = dlopen(bin("libtirnel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto get_factory = reinterpret_cast<kovplatform::DllGetActivationFactoryFunction>(
        dlsym(handle, "DllGetActivationFactory"));
    ASSERT_NE(get_factory, nullptr);
    EXPECT_NE(dlsym(handle, "DllCanUnloadNow"), nullptr);
    EXPECT_EQ(dlsym(handle, "kov_log_printf"), nullptr);
    EXPECT_EQ(dlsym(handle, "_ZN10TirnelImpl7ConnectERKSt10shared_ptrIN11kovplatform10VpnChannelEE"), nullptr);
    std::shared_ptr<kovplatform::ActivationFactory> factory;
    ASSERT_EQ(get_factory("Tirnel.TirnelImpl", &factory), 0u);
    auto statics = std::static_pointer_cast<kovplatform::PlugInStaticsFactory>(factory);
    EXPECT_EQ(statics->rotate_log_file(), 0);
    EXPECT_EQ(statics->load_localization_string("Gateway"), "Gateway");
    EXPECT_EQ(get_factory("Tirnel.Missing", &factory), kovplatform::kErrorClassNotAvailable);
    ASSERT_EQ(get_factory("Tirnel.VpnBackgroundTask", &factory), 0u);
    EXPECT_NE(factory->activate_instance(), nullptr);
    // The cJSON API is reached by name through the module.
    using Parse = void* (*)(const char*);
    using Delete = void (*)(void*);
    auto parse = reinterpret_cast<Parse>(dlsym(handle, "cJSON_Parse"));
    auto destroy = reinterpret_cast<Delete>(dlsym(handle, "cJSON_Delete"));
    ASSERT_TRUE(parse && destroy);
    void* json = parse("{\"a\":1}");
    EXPECT_NE(json, nullptr);
    destroy(json);
}

}  // namespace
