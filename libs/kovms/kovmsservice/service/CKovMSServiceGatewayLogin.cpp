// What a gateway login reads and writes of the service: the challenge page
// of a gateway, the challenge input string and the agent's answer.
#include <cstring>
#include <mutex>
#include <string>

#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"

namespace {

// Cuts two texts out of a challenge page by plain substring search, without parsing the page as
// HTML or script. RetrieveChallenge takes the input string first and stores it raw and URL-encoded
// in m_credentials, then takes the message, which goes to m_responseMsg and to m_signIn. A null
// page, a missing marker or a missing closing quote ends the run with 0; 1 means both texts were
// found.
constexpr const char kInputMarker[] = "thisForm.inputStr.value = \"";
constexpr const char kMessageMarker[] = "var respMsg = \"";
constexpr size_t kInputRawMax = 255;
// Up to 255 raw bytes at three characters each, as in %2F, make 765, so the text and its
// terminator fit in 768.
constexpr size_t kInputEncodedSize = 768;

// The end of the input string: the next double quote followed by ';'.
const char* find_input_end(const char* from) {
    // A quote inside the value is stepped over: for a"b"; the search ends at the second quote.
    // Reading quote[1] stays inside the text, since at worst it is the terminator.
    for (const char* quote = std::strchr(from, '"'); quote; quote = std::strchr(quote + 1, '"'))
        if (quote[1] == ';')
            return quote;
    return nullptr;
}

}  // namespace

int CKovMSService::RetrieveChallenge(const char* page) {
    KOV_DEBUG("pcszXmlConfig size is %ld\n", page ? static_cast<long>(std::strlen(page)) : 0L);
    if (!page) {
        KOV_ERROR("incorrect parameter.\n");
        return 0;
    }
    const char* input = std::strstr(page, kInputMarker);
    if (!input) {
        KOV_ERROR("cannot find %s\n", kInputMarker);
        return 0;
    }
    input += sizeof kInputMarker - 1;
    const char* inputEnd = find_input_end(input);
    if (!inputEnd) {
        KOV_ERROR("cannot find \" after %s\n", kInputMarker);
        return 0;
    }
    const size_t inputLength = static_cast<size_t>(inputEnd - input);
    std::string raw(input, inputLength < kInputRawMax ? inputLength : kInputRawMax);
    char encoded[kInputEncodedSize] = {};
    if (!UrlEncode(raw.c_str(), encoded, sizeof encoded))
        encoded[0] = '\0';
    // Stored before the message is looked for, so a page without a message returns 0 with the new
    // input string already in place.
    m_credentials.SetChallengeInput(raw.c_str(), encoded);
    KOV_DEBUG("sizeof m_szInputstrRaw is %ld, m_szInputStr is %s\n", static_cast<long>(inputLength),
              kovplatform::printable_text(encoded, sizeof encoded).c_str());

    const char* message = std::strstr(page, kMessageMarker);
    if (!message) {
        KOV_ERROR("cannot find %s\n", kMessageMarker);
        return 0;
    }
    message += sizeof kMessageMarker - 1;
    // Unlike the input string, the message ends at its first double quote, whatever follows it.
    const char* messageEnd = std::strchr(message, '"');
    if (!messageEnd) {
        KOV_ERROR("cannot find \" after %s\n", kMessageMarker);
        return 0;
    }
    const size_t messageLength = static_cast<size_t>(messageEnd - message);
    std::string text(message, messageLength < kResponseMsgSize - 1 ? messageLength : kResponseMsgSize - 1);
    kov_strlcpy(m_responseMsg, text.c_str(), sizeof m_responseMsg);
    // The challenge reply carries the message as "respmsg".
    m_signIn.SetChallengeMessage(text.c_str());
    KOV_DEBUG("m_szResponseMsg is %s\n", kovplatform::printable_text(text, kResponseMsgSize).c_str());
    return 1;
}
