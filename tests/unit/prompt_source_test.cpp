#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/prompt_source.h"
#include "test_support.h"

using namespace kovplatform;

namespace {

// The source refuses to answer the prompt, as cancelled.
// The prompt fails with the code; the error's text.
std::string expect_failure(PromptSource& source, std::vector<PromptElement> prompt, const std::string& what,
                           uint32_t code) {
    try {
        source.answer(prompt);
        ADD_FAILURE() << what;
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), code) << what;
        return error.what();
    }
    return {};
}

void expect_cancelled(PromptSource& source, std::vector<PromptElement> prompt, const std::string& what) {
    expect_failure(source, std::move(prompt), what, kErrorCancelled);
}

// What a pipe's read end gives until its write end is closed.
std::string read_all(int fd) {
    std::string shown;
    char chunk[512];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        shown.append(chunk, static_cast<size_t>(n));
    return shown;
}

std::vector<PromptElement> credential_prompt() {
    return {PromptText{{}, "Please enter gateway credential"},
            PromptText{{}, "Gateway: gw.test"},
            PromptTextInput{{"Username"}, "bob", false, ""},
            PromptTextInput{{"Password"}, "", true, ""}};
}

TEST(ScriptedPromptSource, AnswersInputsInOrderAcrossPrompts) {
    auto script = ScriptedPromptSource::from_text(
        "# first prompt\n"
        "text alice\n"
        "text  pass with blanks \r\n"
        "\n"
        "select 1\n"
        "text\n");
    auto prompt = credential_prompt();
    script->answer(prompt);
    EXPECT_EQ(std::get<PromptTextInput>(prompt[2]).text, "alice");
    EXPECT_EQ(std::get<PromptTextInput>(prompt[3]).text, " pass with blanks ");

    std::vector<PromptElement> chooser{PromptOptionSelector{{"Certificates"}, {"a", "b"}, -1},
                                       PromptTextInput{{}, "", true, "old"}};
    script->answer(chooser);
    EXPECT_EQ(std::get<PromptOptionSelector>(chooser[0]).selected_index, 1);
    EXPECT_EQ(std::get<PromptTextInput>(chooser[1]).text, "") << "an empty answer is an answer";
    EXPECT_EQ(script->remaining(), 0u);
    EXPECT_EQ(script->prompts_shown(), 2u);
}

TEST(ScriptedPromptSource, CancelMismatchAndExhaustionEndThePrompt) {
    struct Case {
        const char* script;
        const char* what;
    };
    const Case cases[] = {
        {"text alice\ncancel\n", "cancel at the password"},
        {"select 0\ntext x\n", "selection for a text input"},
    };
    for (const Case& c : cases)
        expect_cancelled(*ScriptedPromptSource::from_text(c.script), credential_prompt(), c.what);
    // A script that runs out was not cancelled: nothing is left to answer.
    EXPECT_EQ(expect_failure(*ScriptedPromptSource::from_text("text alice\n"), credential_prompt(), "no answer left",
                             kErrorNoPromptAnswer),
              "the prompt script has no answer left");
}

TEST(ScriptedPromptSource, RefusesMalformedScriptsNamingTheLine) {
    const char* cases[] = {
        "text a\nselect\n",       "select x\n", "select -1\n", "select 1 2\n",
        "cancel now\n",           "texts a\n",  "Text a\n",    "answer\n",
    };
    for (const char* text : cases) {
        try {
            ScriptedPromptSource::from_text(text);
            FAIL() << "accepted: " << text;
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), kErrorInvalidArg) << text;
            EXPECT_NE(std::string(error.what()).find("line "), std::string::npos) << text;
        }
    }
    EXPECT_THROW(ScriptedPromptSource::from_text(std::string(5000, 'x')), PlatformError);
    EXPECT_THROW(ScriptedPromptSource::from_file("/nonexistent/prompts"), PlatformError);
}

TEST(ScriptedPromptSource, ReadsAFile) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("answers"), "text carol\ntext pw\n");
    auto script = ScriptedPromptSource::from_file(dir.file("answers"));
    EXPECT_EQ(script->remaining(), 2u);
    // A directory is refused with its reason, never taken as an empty script.
    try {
        ScriptedPromptSource::from_file(dir.path());
        ADD_FAILURE() << "a directory was read as a prompt script";
    } catch (const PlatformError& error) {
        EXPECT_EQ(std::string(error.what()), "prompt script " + dir.path() + ": it is a directory, not a file");
    }
}

TEST(TerminalPromptSource, ShowsTextsAndReadsAnswers) {
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const std::string answers = "dave\nhidden\nold-one\nx\n9\n2\n";
    ASSERT_EQ(write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    close(in[1]);
    TerminalPromptSource terminal(in[0], out[1]);
    auto prompt = credential_prompt();
    terminal.answer(prompt);
    EXPECT_EQ(std::get<PromptTextInput>(prompt[2]).text, "dave");
    EXPECT_EQ(std::get<PromptTextInput>(prompt[3]).text, "hidden");
    // The password change's labels end in a colon of their own.
    std::vector<PromptElement> change{PromptText{{"Username:"}, "dave"},
                                      PromptTextInput{{"Current password:"}, "", true, ""}};
    terminal.answer(change);
    EXPECT_EQ(std::get<PromptTextInput>(change[1]).text, "old-one");
    std::vector<PromptElement> chooser{PromptOptionSelector{{"Pick"}, {"one", "two"}, -1}};
    terminal.answer(chooser);  // "x" and "9" are asked again
    EXPECT_EQ(std::get<PromptOptionSelector>(chooser[0]).selected_index, 1);
    // End of input that is no terminal: nobody is there to answer. A text
    // can come from the profile instead, a choice only from a script.
    EXPECT_EQ(expect_failure(terminal, credential_prompt(), "end of input", kErrorNoPromptAnswer),
              "there is no terminal to ask (give it in the profile or with --prompts)");
    EXPECT_EQ(expect_failure(terminal, {PromptOptionSelector{{"Pick"}, {"one", "two"}, -1}}, "end of input",
                             kErrorNoPromptAnswer),
              "there is no terminal to ask (answer it with --prompts)");
    // A new password or a code is no answer the profile holds.
    EXPECT_EQ(expect_failure(terminal,
                             {PromptTextInput{{"Current password:"}, "", true, ""},
                              PromptTextInput{{"New password:"}, "", true, ""}},
                             "end of input", kErrorNoPromptAnswer),
              "there is no terminal to ask (answer it with --prompts)");
    EXPECT_EQ(expect_failure(terminal, {PromptText{{}, "Enter the code"}, PromptTextInput{{}, "", true, ""}},
                             "end of input", kErrorNoPromptAnswer),
              "there is no terminal to ask (answer it with --prompts)");
    close(out[1]);
    std::string shown = read_all(out[0]);
    close(out[0]);
    close(in[0]);
    EXPECT_NE(shown.find("Please enter gateway credential"), std::string::npos);
    EXPECT_NE(shown.find("Username [bob]: "), std::string::npos);
    EXPECT_NE(shown.find("\nCurrent password: "), std::string::npos);
    EXPECT_EQ(shown.find("::"), std::string::npos) << "a label that ends in a colon gets no second one";
    EXPECT_NE(shown.find("2) two"), std::string::npos);
    // Nothing echoes the line end of an answer that is not typed at a
    // terminal: the prompt ends each label's line itself, once.
    const std::string choose = "Choose 1-2 (. to cancel): \n";
    EXPECT_NE(shown.find("\n" + choose + choose + choose + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nUsername [bob]: \n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hidden"), std::string::npos) << "an answer is never written back";
}

// The cancel descriptor ends a prompt that waits for an answer, and every
// later one, at once.
TEST(TerminalPromptSource, TheCancelDescriptorEndsAWaitingPromptAndLaterOnes) {
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    Event cancel(EventReset::Manual);
    TerminalPromptSource terminal(in[0], out[1], cancel.fd());
    uint32_t code = 0;
    std::thread asker([&] {
        auto prompt = credential_prompt();
        try {
            terminal.answer(prompt);
        } catch (const PlatformError& error) {
            code = error.code();
        }
    });
    char byte;
    ASSERT_EQ(read(out[0], &byte, 1), 1) << "the prompt is shown before the cancel";
    cancel.set();
    asker.join();
    EXPECT_EQ(code, kErrorCancelled);
    auto later = credential_prompt();
    EXPECT_THROW(terminal.answer(later), PlatformError);
    for (int fd : {in[0], in[1], out[0], out[1]})
        close(fd);
}

// A sign-in prompt: where to sign in, then the user and the cookie, both
// taken from the browser.
std::vector<PromptElement> sign_in_prompt() {
    PromptTextInput user{{"User name"}, "", false, "", true};
    PromptTextInput cookie{{"Sign-in cookie"}, "", true, "", true};
    return {PromptText{{}, "Sign in to portal.test with SAML in a browser:"},
            PromptText{{}, "https://idp.test/sign-in?SAMLRequest=1"}, user, cookie};
}

// Only "sso" answers a sign-in input, and "sso" answers nothing else; the
// sign-in prompt's texts are shown on the output descriptor.
TEST(ScriptedPromptSource, SsoAnswersOnlySignInInputs) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    auto script = ScriptedPromptSource::from_text("sso alice\nsso c00kie\n");
    script->set_output_fd(out[1]);
    auto prompt = sign_in_prompt();
    script->answer(prompt);
    EXPECT_EQ(std::get<PromptTextInput>(prompt[2]).text, "alice");
    EXPECT_EQ(std::get<PromptTextInput>(prompt[3]).text, "c00kie");
    close(out[1]);
    std::string shown = read_all(out[0]);
    close(out[0]);
    EXPECT_EQ(shown, "Sign in to portal.test with SAML in a browser:\nhttps://idp.test/sign-in?SAMLRequest=1\n");

    struct Case {
        const char* script;
        bool sign_in;
    } cases[] = {{"text alice\ntext c00kie\n", true}, {"sso alice\nsso pw\n", false}};
    for (const Case& c : cases)
        expect_cancelled(*ScriptedPromptSource::from_text(c.script), c.sign_in ? sign_in_prompt() : credential_prompt(),
                         c.script);
}

// A prompt with a time-out that gets no answer fails with the time-out
// code; one answered in time is answered.
TEST(TerminalPromptSource, APromptWithATimeOutEndsWhenNoAnswerCame) {
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    TerminalPromptSource terminal(in[0], out[1]);
    auto prompt = sign_in_prompt();
    try {
        terminal.answer_within(prompt, std::chrono::milliseconds(200));
        ADD_FAILURE() << "no answer, yet the prompt ended without its time-out";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), kErrorPromptTimeout);
    }
    const std::string answers = "alice\nc00kie\n";
    ASSERT_EQ(write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    auto again = sign_in_prompt();
    terminal.answer_within(again, std::chrono::minutes(5));
    EXPECT_EQ(std::get<PromptTextInput>(again[3]).text, "c00kie");
    for (int fd : {in[0], in[1], out[0], out[1]})
        close(fd);
}

TEST(TerminalPromptSource, DisplayTextKeepsLineBreaksAndEscapesTheRest) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"one\ntwo", "one\ntwo"},
        {"one\r\ntwo\rthree", "one\ntwo\nthree"},
        {"tab\there\x1b[31m", "tab\\there\\x1B[31m"},
        {"end\n\n", "end\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prompt_display_text(c.text), c.shown) << c.text;
}

}  // namespace
