/*
 * Wraps the C object store so that a document, its root and the root's wrapper live and die
 * together. SetDoc drops the old document, screens the text and parses it; lookups then start from
 * the cached root. Node pointers and texts handed out belong to the tree, so they must not be used
 * after the next SetDoc or destruction.
 */
#include "CObjDB.h"

#include <cctype>
#include <cstring>
#include <string>

#include "kov_log.h"
#include "kov_log_text.h"

const char* CObj::GetString(const char* key) const {
    kov_obj* child = kov_obj_get_value(m_pNode, key);
    return child ? child->text : nullptr;
}

kov_obj* CObj::SetString(const char* key, const char* text) {
    if (!m_pNode || !key)
        return nullptr;
    // The old child goes before the new one is added, so a failed add leaves the key with no
    // child.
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

// Runs before the members are destroyed, so an owned statistics record still exists while the
// document is freed.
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
    // The match is exact and may be anywhere: "</HTML>" passes, but "</html>" inside a CDATA
    // section is refused.
    if (strstr(text, "</html>")) {
        KOV_DEBUG("Found </html> tag.\n");
        return false;
    }
    return true;
}

bool CObjDB::SetDoc(const char* text) {
    // The old document is released before text is read, so text must not point into it.
    FreeDoc();
    m_szError[0] = '\0';
    if (!IsCompatibleXml(text)) {
        if (text && kov_log_enabled(KOV_LEVEL_ERROR))
            KOV_ERROR("Not compatible xml. Do not SetDoc. buf is \n%s\n", kov_log_text(text).c_str());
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
