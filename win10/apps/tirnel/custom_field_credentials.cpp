/*
 * Parses a profile's XML with libxml2 and walks its fixed levels by hand, collecting user and
 * password texts into one flat list. Each level skips nodes that do not match by name, so unknown
 * elements cost nothing. Malformed text throws, while a well-formed document of another shape
 * gives an empty list.
 */
#include "custom_field_credentials.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <memory>

#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// The type is tested first: the white space between elements is a text node among the same
// siblings.
bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

KovSecretText inner_text(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    // libxml2 returns a new copy that the caller must free. It is wiped first, since it may be a
    // password; a null result becomes an empty text.
    KovSecretText text(content ? reinterpret_cast<const char*>(content) : "");
    if (content) {
        kov_wipe_bytes(content, std::strlen(reinterpret_cast<char*>(content)));
        xmlFree(content);
    }
    return text;
}

}  // namespace

std::vector<CustomFieldValue> kov_read_custom_field_credentials(const std::string& xml_text) {
    // xmlReadMemory takes the length as an int, so a larger size would not survive the cast below.
    if (xml_text.size() > INT_MAX)
        throw kovplatform::PlatformError(kovplatform::kErrorInvalidArg, "custom configuration too large");
    // No network, no entity expansion, no DTD loading: the text comes from
    // the profile and is read as plain data.
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlReadMemory(xml_text.data(), static_cast<int>(xml_text.size()), "custom-configuration.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc)
        throw kovplatform::PlatformError(0xC00CE556u, "The custom configuration is not well-formed XML.");
    std::vector<CustomFieldValue> values;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !named(root, "pluginschema"))
        return values;
    for (xmlNode* group = root->children; group; group = group->next) {
        if (!named(group, "credentials"))
            continue;
        for (xmlNode* credential = group->children; credential; credential = credential->next) {
            if (!named(credential, "credential"))
                continue;
            // Values are not paired: a credential with only a user adds one entry. Users a and c
            // with one password b between them give User a, Pass b, User c, so the order is all
            // that links them.
            for (xmlNode* item = credential->children; item; item = item->next) {
                if (named(item, "user"))
                    values.push_back({CustomFieldValue::Kind::User, inner_text(item)});
                else if (named(item, "pass"))
                    values.push_back({CustomFieldValue::Kind::Pass, inner_text(item)});
            }
        }
    }
    return values;
}
