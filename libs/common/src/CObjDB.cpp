#include "CObjDB.h"

#include <cctype>
#include <cstring>
#include <string>

#include "kov_log.h"

namespace {

// Names of elements and attributes whose values are never logged.
bool is_secret_name(const char* name, size_t length) {
    static const char* const words[] = {"pass", "pwd", "cookie", "key", "token", "secret", "secure-id", "otp"};
    std::string lower(name, length);
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* word : words)
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

size_t name_length(const char* p) {
    size_t n = 0;
    while (p[n] && (isalnum(static_cast<unsigned char>(p[n])) || strchr("-_:.", p[n])))
        ++n;
    return n;
}

// A copy of the text for the log, with the content of secret-named elements
// and the values of secret-named attributes replaced by "******".
std::string masked_for_log(const char* text) {
    std::string out;
    const char* p = text;
    while (*p) {
        if (*p == '<' && p[1] != '/') {
            size_t n = name_length(p + 1);
            const char* end = strchr(p, '>');
            if (n && end && is_secret_name(p + 1, n) && end[-1] != '/') {
                out.append(p, end + 1);
                out += "******";
                p = end + 1;
                while (*p && *p != '<')
                    ++p;
                continue;
            }
        }
        if (*p == '=' && (p[1] == '"' || p[1] == '\'')) {
            size_t back = out.size();
            while (back > 0 && name_length(out.c_str() + back - 1) > 0)
                --back;
            if (is_secret_name(out.c_str() + back, out.size() - back)) {
                const char quote = p[1];
                out += "=";
                out += quote;
                out += "******";
                p += 2;
                while (*p && *p != quote)
                    ++p;
                continue;
            }
        }
        out += *p++;
    }
    return out;
}

}  // namespace

const char* CObj::GetString(const char* key) const {
    kov_obj* child = kov_obj_get_value(m_pNode, key);
    return child ? child->text : nullptr;
}

kov_obj* CObj::SetString(const char* key, const char* text) {
    if (!m_pNode || !key)
        return nullptr;
    if (kov_obj_get_value(m_pNode, key))
        kov_obj_remove_attribute(m_pNode, key);
    return kov_obj_add_attribute_back(m_pNode, key, text);
}

CObjIter::~CObjIter() { kov_obj_iter_free(m_pIter); }

bool CObjIter::Init(kov_obj* node) {
    kov_obj_iter_free(m_pIter);
    m_pIter = kov_obj_iter_construct(node);
    if (!m_pIter) {
        KOV_ERROR("Failed to construct obj iterator\n");
        return false;
    }
    return true;
}

int CObjIter::Next(const char** key, kov_obj** child) { return kov_obj_iter_next(m_pIter, key, child); }

int CObjIter::NextNamed(const char* tag, kov_obj** child) { return kov_obj_iter_next_named(m_pIter, tag, child); }

CObjDB::CObjDB(kov_mem_stats* stats, const char* root_name) : m_pStats(stats) {
    if (!m_pStats) {
        m_pOwnedStats = std::make_unique<kov_mem_stats>();
        m_pStats = m_pOwnedStats.get();
    }
    if (root_name) {
        m_pDoc = kov_objdb_construct(m_pStats, root_name, 0);
        m_pRoot = kov_objdb_get_root(m_pDoc);
    }
}

CObjDB::~CObjDB() { FreeDoc(); }

void CObjDB::FreeDoc() {
    m_pRootObj.reset();
    kov_objdb_free(m_pDoc);
    m_pDoc = nullptr;
    m_pRoot = nullptr;
}

bool CObjDB::IsCompatibleXml(const char* text) {
    if (!text) {
        KOV_ERROR("Invalid parameter to check IsCompatibleXml\n");
        return false;
    }
    if (strstr(text, "</html>")) {
        KOV_DEBUG("Found </html> tag.\n");
        return false;
    }
    return true;
}

bool CObjDB::SetDoc(const char* text) {
    FreeDoc();
    m_szError[0] = '\0';
    if (!IsCompatibleXml(text)) {
        if (text && kov_log_enabled(KOV_LEVEL_ERROR))
            KOV_ERROR("Not compatible xml. Do not SetDoc. buf is \n%s\n", masked_for_log(text).c_str());
        return false;
    }
    m_pDoc = kov_obj_xml_from_buf_base(m_pStats, text, m_szError);
    m_pRoot = kov_objdb_get_root(m_pDoc);
    return m_pDoc != nullptr;
}

const char* CObjDB::GetString(const char* key) const {
    kov_obj* child = kov_obj_get_value(m_pRoot, key);
    return child ? child->text : nullptr;
}

CObj* CObjDB::GetRoot() {
    if (!m_pRoot)
        return nullptr;
    if (!m_pRootObj)
        m_pRootObj = std::make_unique<CObj>(m_pRoot);
    return m_pRootObj.get();
}
