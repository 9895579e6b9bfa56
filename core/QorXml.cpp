// The XML document: scanner, cursor operations and writer.
#include "QorXml.h"
#include "QorDebug.h"
#include <algorithm>
#include <atomic>
#include <vector>

#define XML_TRACE(level, error, function, ...)                                                               \
    QorTrace(level, error, function, u"QorXml", __LINE__, __VA_ARGS__)

// The value of an entity or character reference (the text between '&' and ';'), or 0 when it is not one.
char32_t QorXmlEntityValue(std::u16string_view name) {
    if (name == u"lt") return U'<';
    if (name == u"gt") return U'>';
    if (name == u"amp") return U'&';
    if (name == u"quot") return U'"';
    if (name == u"apos") return U'\'';
    if (name.size() < 2 || name[0] != u'#') return 0;
    bool hex = name[1] == u'x' || name[1] == u'X';
    // For "#x41" the digits are "41" and v becomes 4 * 16 + 1 = 65, the letter A; "#65" gives the
    // same by the decimal way.
    std::u16string_view digits = name.substr(hex ? 2 : 1);
    // The length limits also keep v from overflowing: six hex digits reach at most 0xFFFFFF and
    // seven decimal ones 9999999, both well inside 32 bits. Leading zeros count as digits.
    if (digits.empty() || digits.size() > (hex ? 6u : 7u)) return 0;
    char32_t v = 0;
    for (WCHAR c : digits) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return 0;
        v = v * (hex ? 16 : 10) + (char32_t)d;
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return v;
}

namespace {

constexpr DWORD kLastError = 0xFFFFFFFF;
constexpr size_t kWriteChunk = 32768; // characters collected before each write

// Decodes the references of a text read from a document; an '&' that starts none stays as it is.
void append_decoded(CString& out, std::u16string_view s) {
    std::u16string& o = out.str();
    size_t i = 0;
    while (i < s.size()) {
        size_t amp = s.find(u'&', i);
        if (amp == std::u16string_view::npos) {
            o.append(s.substr(i));
            return;
        }
        o.append(s.substr(i, amp - i));
        size_t semi = s.find(u';', amp + 1);
        char32_t v = 0;
        // Nine is the distance from '&' to ';' around the longest forms accepted, such as
        // "#x10FFFF" or "#1114111" with eight characters. A ';' further away belongs to ordinary
        // text.
        if (semi != std::u16string_view::npos && semi - amp <= 9)
            v = QorXmlEntityValue(s.substr(amp + 1, semi - amp - 1));
        // Only the '&' is passed over, so what follows is searched again: in "&&amp;" the first
        // try sees "&amp" before the ';' and fails, the second decodes "amp", and the result is
        // "&&".
        if (!v) {
            o += u'&';
            i = amp + 1;
            continue;
        }
        // Beyond 16 bits the character becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // whose upper bits give 0xD800 + 0x3D = 0xD83D and whose lower ten give 0xDC00 + 0x200 =
        // 0xDE00.
        if (v > 0xFFFF) {
            v -= 0x10000;
            o += (WCHAR)(0xD800 + (v >> 10));
            o += (WCHAR)(0xDC00 + (v & 0x3FF));
        } else
            o += (WCHAR)v;
        // The scan goes on behind the ';' and does not look at the decoded character again, so
        // "&amp;lt;" gives the text "&lt;" and not '<'.
        i = semi + 1;
    }
}

CString decoded(std::u16string_view s) {
    CString r;
    append_decoded(r, s);
    return r;
}

// Escapes a text (attr false) or an attribute value (attr true) for writing.
void append_escaped(std::u16string& out, std::u16string_view s, bool attr) {
    for (WCHAR c : s) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            if (attr)
                out += u"&quot;";
            else
                out += c;
            break;
        case u'\t':
        case u'\n':
        case u'\r':
            // Raw in an attribute, because ReadTagAttr takes everything up to the closing quote; a
            // reference in a text, because ReadElementData drops the raw characters but not the
            // decoded ones.
            if (attr)
                out += c;
            else
                out += c == u'\t' ? u"&#9;" : c == u'\n' ? u"&#10;" : u"&#13;";
            break;
        default:
            out += c;
        }
    }
}

// Writes the collected text; false with the last error set when the write fails or is short.
bool flush_out(HANDLE h, std::u16string& out) {
    size_t done = 0;
    while (done < out.size()) {
        DWORD bytes = (DWORD)std::min<size_t>(out.size() - done, 1u << 20) * 2;
        DWORD written = 0;
        if (!WriteFile(h, out.data() + done, bytes, &written, nullptr)) return false;
        // WriteFile reports a short write as a success and leaves no error for it, so one is set
        // here for Save, which reads GetLastError().
        if (written != bytes) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        done += bytes / 2;
    }
    out.clear();
    return true;
}

// Shared by the documents of the process, hence atomic: two threads that save at once draw
// different numbers for their temporary files.
std::atomic<DWORD> g_tempCounter{0};

// An element's or attribute's text as a decimal number (text that is no number gives 0).
void to_number(const WCHAR* text, int& value) {
    value = _wtoi(text);
}
void to_number(const WCHAR* text, INT64& value) {
    value = _wtoi64(text);
}
void to_number(const WCHAR* text, double& value) {
    value = wcstod(text, nullptr);
}

// FALSE, and the value untouched, when there is no text.
template <class T> BOOL convert(const WCHAR* text, T& value) {
    if (!text) return FALSE;
    to_number(text, value);
    return TRUE;
}

} // namespace

// ---- elements ----

CXMLElement::~CXMLElement() {
    FreeAttributes();
    FreeChildren();
}

void CXMLElement::FreeAttributes() {
    for (XMLATTR* a : m_arrAttr) delete a;
    m_arrAttr.RemoveAll();
    m_nAttrLen = 0;
}

// Pointers to elements below this one are invalid afterwards, the cursor of a document included;
// Clear resets it, and DelElement frees only what lies below it.
void CXMLElement::FreeChildren() {
    // Without recursion: each element is emptied of its children before it is deleted.
    std::vector<CXMLElement*> stack(m_arrChild.begin(), m_arrChild.end());
    m_arrChild.RemoveAll();
    while (!stack.empty()) {
        CXMLElement* e = stack.back();
        stack.pop_back();
        stack.insert(stack.end(), e->m_arrChild.begin(), e->m_arrChild.end());
        // With its array empty, the delete below enters FreeChildren again but finds nothing to
        // do, so the call depth is the same for two levels or 100000.
        e->m_arrChild.RemoveAll();
        delete e;
    }
}

// ---- document ----

CQorXml::CQorXml(BOOL escapes) : m_bEscapes(escapes) {
    // The root only holds the top-level elements and is not written by Save. Its NULL parent marks
    // it: LeaveElement stops there.
    m_pRoot = new CXMLElement(u"Root", nullptr);
    m_pCur = m_pRoot;
}

CQorXml::~CQorXml() {
    delete m_pRoot;
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
}

void CQorXml::Clear() {
    m_pRoot->FreeChildren();
    m_pRoot->FreeAttributes();
    m_pCur = m_pRoot; // a cursor below the root would point into the freed tree
}

// ---- reading ----

BOOL CQorXml::Refill() {
    // The file is read straight into m_buf, 2048 bytes at most. If a read ends on half a
    // character, say after 5 bytes, two characters are ready and the fifth byte waits in
    // m_nOddByte; the next call puts it first and reads at most 2047 bytes behind it.
    BYTE* bytes = (BYTE*)m_buf;
    for (;;) {
        DWORD have = 0;
        if (m_nOddByte >= 0) {
            bytes[have++] = (BYTE)m_nOddByte;
            m_nOddByte = -1;
        }
        DWORD got = 0;
        if (!ReadFile(m_hFile, bytes + have, kBufChars * 2 - have, &got, nullptr)) {
            m_bReadFailed = TRUE;
            return FALSE;
        }
        if (got == 0) return FALSE; // the end; an odd last byte is ignored
        have += got;
        if (have & 1) m_nOddByte = bytes[have - 1];
        m_nBufChars = have / 2;
        m_nBufPos = 0;
        if (m_nBufChars) return TRUE;
    }
}

// The parser gets its characters here: from m_pMem during a memory Load, otherwise from m_buf,
// refilled from the file when used up. FALSE means that the input has ended or a read has failed,
// and c is then unchanged.
BOOL CQorXml::ReadNext(WCHAR& c) {
    if (m_pMem) {
        if (m_nBufPos >= m_nBufChars) return FALSE;
        c = m_pMem[m_nBufPos++];
    } else {
        if (m_hFile == INVALID_HANDLE_VALUE) return FALSE;
        if (m_nBufPos >= m_nBufChars && !Refill()) return FALSE;
        c = m_buf[m_nBufPos++];
    }
    m_nRemain = m_nRemain >= 2 ? m_nRemain - 2 : 0;
    return TRUE;
}

// Takes back the character of the last successful ReadNext; one step works even after a refill, as
// m_nBufPos is then at least 1. Its two bytes are given back too, or Parse could stop at m_nRemain
// 0 before it saw a last '<'.
void CQorXml::ReadBack() {
    if (m_nBufPos == 0) return;
    m_nBufPos--;
    m_nRemain += 2;
}

// Takes the text from first, already read by Parse, up to the next '<', which goes back for Parse.
// The result is appended to the current element's text, so the pieces around a child join: "one<b
// />two" gives "onetwo".
void CQorXml::ReadElementData(WCHAR first) {
    std::u16string seg;
    WCHAR c = first;
    for (;;) {
        if (c == u'<') {
            ReadBack();
            break;
        }
        if (c == u'\t' || c == u'\n' || c == u'\r') {
            // dropped
        } else if (m_bEscapes && c == u'\\') {
            WCHAR n;
            if (!ReadNext(n)) {
                seg += c;
                break;
            }
            switch (n) {
            case u't':
                seg += u'\t';
                break;
            case u'n':
                seg += u'\n';
                break;
            case u'r':
                seg += u'\r';
                break;
            case u'"':
                seg += u'"';
                break;
            case u'\\':
                seg += u'\\';
                break;
            default:
                // An unknown pair keeps its backslash, and the second character is read again
                // under the ordinary rules: it may be the '<' that ends the text or a tab to be
                // dropped.
                seg += c;
                ReadBack();
            }
        } else
            seg += c;
        if (m_nRemain == 0 || !ReadNext(c)) break;
    }
    // Decoding waits until the whole run is collected, so a reference may lie across two buffer
    // fills, and a tab written as &#9; is not dropped with the raw ones.
    append_decoded(m_pCur->m_strData, seg);
}

// TRUE means that the element stays open and becomes current in Parse, FALSE that it is a leaf or
// the input ended. Only a blank or '>' ends the name: "<c />" is a leaf through ReadTagAttr, while
// "<d/>" opens an element named "d/" that "</d/>" closes.
BOOL CQorXml::ReadNextTag(CXMLElement* elem) {
    std::u16string& name = elem->m_strName.str();
    WCHAR c;
    for (;;) {
        if (!ReadNext(c)) return FALSE;
        if (c == u' ') return ReadTagAttr(elem);
        if (c == u'>') return TRUE;
        name += c;
    }
}

BOOL CQorXml::ReadTagAttr(CXMLElement* elem) {
    std::u16string name;
    WCHAR c;
    for (;;) {
        if (!ReadNext(c)) return FALSE;
        if (c == u' ') continue;
        if (c == u'>') return TRUE;
        // A slash closes the element only directly before '>'; elsewhere it is part of the
        // attribute name, and the character after it is read again.
        if (c == u'/') {
            WCHAR n;
            if (!ReadNext(n) || n == u'>') return FALSE; // self-closed
            name += c;
            ReadBack();
            continue;
        }
        if (c != u'=') {
            name += c;
            continue;
        }
        // The opening quote, then the value up to the closing one.
        if (!ReadNext(c)) return FALSE;
        std::u16string value;
        for (;;) {
            if (!ReadNext(c)) return FALSE;
            if (c == u'"') break;
            value += c;
        }
        // Decoded once the value is complete, so a &quot; in it cannot end it early. A repeated
        // name is stored again, and GetAttrValue finds the first.
        XMLATTR* a = new XMLATTR{decoded(name), decoded(value)};
        elem->m_arrAttr.Add(a);
        elem->m_nAttrLen += a->name.GetLength() + a->value.GetLength();
        name.clear();
    }
}

// m_pCur serves as the parse position: a start tag moves it down to the new element, an end tag up
// to the parent, and text goes to the element it points at. Elements still open at the end are
// accepted.
int CQorXml::Parse() {
    Clear();
    m_pCur = m_pRoot;
    m_bReadFailed = FALSE;
    while (m_nRemain != 0) {
        WCHAR c;
        if (!ReadNext(c)) break;
        if (c != u'<') {
            ReadElementData(c);
            continue;
        }
        if (!ReadNext(c)) break;
        if (c == u'/') {
            std::u16string end;
            while (ReadNext(c) && c != u'>') end += c;
            // The root is checked first: "</Root>" at the top level would match its name, and the
            // step to its NULL parent would leave no current element. Names must be equal to the
            // last character, so "</a >" does not close "a".
            if (m_pCur == m_pRoot || m_pCur->m_strName.str() != end) {
                XML_TRACE(TRACE_ERROR, 0, u"CQorXml::Parse", u"Element name <%s></%s> not match",
                          m_pCur->m_strName, end);
                m_pCur = m_pRoot;
                return XML_ERR_MISMATCH;
            }
            m_pCur = m_pCur->m_pParent;
        } else if (c == u'?') {
            while (ReadNext(c) && c != u'>') {
            }
        } else {
            ReadBack();
            CXMLElement* e = new CXMLElement(u"", m_pCur);
            // Added to the tree before its tag is read, so an element cut off by the end of the
            // input is kept and freed with the rest.
            m_pCur->m_arrChild.Add(e);
            if (ReadNextTag(e)) m_pCur = e;
        }
    }
    m_pCur = m_pRoot;
    // A failed read is not the end of the document: report it rather than a cut tree as a success.
    return m_bReadFailed ? XML_ERR_FILE : XML_OK;
}

BOOL CQorXml::ReadBom() {
    BYTE bom[2] = {};
    DWORD got = 0;
    if (!ReadFile(m_hFile, bom, 2, &got, nullptr) || got < 2) {
        XML_TRACE(TRACE_ERROR, kLastError, u"CQorXml::ReadBom", u"Read bom failed");
        return FALSE;
    }
    // Without the mark FF FE the two bytes already belong to the text, so reading starts over at
    // the beginning; the file is taken as UTF-16LE either way.
    if (bom[0] != 0xFF || bom[1] != 0xFE) {
        if (SetFilePointer(m_hFile, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
            XML_TRACE(TRACE_ERROR, kLastError, u"CQorXml::ReadBom", u"Seek file failed");
            return FALSE;
        }
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_hFile, &size)) {
        XML_TRACE(TRACE_ERROR, kLastError, u"CQorXml::ReadBom", u"Get size of file failed");
        return FALSE;
    }
    if (size.QuadPart == 0) {
        XML_TRACE(TRACE_ERROR, 0, u"CQorXml::ReadBom", u"file size is 0");
        return FALSE;
    }
    // An upper bound: the two bytes of a mark are counted though already read. For a mark and
    // "<a>", 8 bytes, 2 remain after the third character, and the failing ReadNext ends the parse.
    m_nRemain = (UINT64)size.QuadPart;
    return TRUE;
}

int CQorXml::Load(const WCHAR* path) {
    m_hFile = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        XML_TRACE(TRACE_ERROR, kLastError, u"CQorXml::Load", u"Open file '%s' failed", path);
        return XML_ERR_FILE;
    }
    m_nBufChars = m_nBufPos = 0;
    m_nOddByte = -1;
    m_pMem = nullptr;
    // When ReadBom fails, Parse does not run, and the old tree and the cursor stay; the same holds
    // for a file that cannot be opened.
    int ret = ReadBom() ? Parse() : XML_ERR_FILE;
    XML_TRACE(ret ? TRACE_ERROR : TRACE_INFO, 0, u"CQorXml::Load", u"Parse xml '%s', Ret=%d", path, ret);
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    return ret;
}

// The size counts bytes, not characters, and no terminating zero is needed; an odd last byte is
// cut off by the division below. The text is used in place only during this call, as the tree
// keeps copies.
int CQorXml::Load(const WCHAR* text, DWORD bytes) {
    if (!text || bytes < 2) {
        XML_TRACE(TRACE_ERROR, 0, u"CQorXml::Load", u"Invalid buffer, pBuf=%p, BufSize=%u", (const void*)text,
                  bytes);
        return XML_ERR_BUFFER;
    }
    m_pMem = text;
    m_nBufChars = bytes / 2;
    m_nBufPos = 0;
    if (text[0] == 0xFEFF) m_nBufPos = 1;
    m_nRemain = bytes;
    int ret = Parse();
    m_pMem = nullptr;
    m_nBufChars = m_nBufPos = 0;
    return ret;
}

// ---- writing ----

int CQorXml::Save(const WCHAR* path) {
    if (!path || !*path) {
        XML_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"CQorXml::Save", u"Create file '%s' failed", path);
        return XML_ERR_FILE;
    }
    // A new temporary file beside the target.
    CString temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // CREATE_NEW does not overwrite an existing file. A name already taken leads to another try
    // with the next number, up to 100; any other error, such as a missing folder, ends the loop at
    // once.
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp.Format(u"%s.%lu-%lu.tmp", path, GetCurrentThreadId(), ++g_tempCounter);
        h = CreateFileW(temp, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        XML_TRACE(TRACE_ERROR, kLastError, u"CQorXml::Save", u"Create file '%s' failed", path);
        return XML_ERR_FILE;
    }

    std::u16string out;
    out += (WCHAR)0xFEFF;
    out += u"<?xml version=\"1.0\" encoding=\"utf-16\" standalone=\"yes\"?>\r\n";
    bool ok = true;

    // Depth-first without recursion: each frame is an element and the index of its next child.
    struct Frame {
        CXMLElement* e;
        size_t next;
    };
    std::vector<Frame> stack;
    // The indent is the stack size before the push, 0 at the top level. Text that was read in
    // pieces around children goes out in one piece ahead of them.
    auto open = [&](CXMLElement* e) {
        size_t depth = stack.size();
        out.append(depth, u'\t');
        out += u'<';
        out += e->m_strName.str();
        for (XMLATTR* a : e->m_arrAttr) {
            out += u' ';
            out += a->name.str();
            out += u"=\"";
            append_escaped(out, a->value.str(), true);
            out += u'"';
        }
        out += u'>';
        append_escaped(out, e->m_strData.str(), false);
        // A line end follows only when children do, so a leaf stays on one line, as in "<B>x</B>".
        // ReadElementData drops these line ends and the indents again.
        if (e->m_arrChild.GetCount()) out += u"\r\n";
        stack.push_back({e, 0});
    };
    auto close = [&]() {
        CXMLElement* e = stack.back().e;
        stack.pop_back();
        if (e->m_arrChild.GetCount()) out.append(stack.size(), u'\t');
        out += u"</";
        out += e->m_strName.str();
        out += u">\r\n";
    };
    for (CXMLElement* top : m_pRoot->m_arrChild) {
        open(top);
        while (ok && !stack.empty()) {
            Frame& f = stack.back();
            // open pushes onto the stack and may move its frames, so f must not be used after the
            // call; the index is advanced before it.
            if (f.next < f.e->m_arrChild.GetCount())
                open(f.e->m_arrChild[f.next++]);
            else
                close();
            // Checked after each tag, so the buffer can exceed the limit by what one element adds.
            if (out.size() >= kWriteChunk) ok = flush_out(h, out);
        }
        if (!ok) break;
    }
    // The data must reach the disk before the rename, or a crash could leave the target name on an
    // incomplete file.
    if (ok) ok = flush_out(h, out) && FlushFileBuffers(h);
    if (!ok) {
        DWORD err = GetLastError();
        CloseHandle(h);
        DeleteFileW(temp);
        XML_TRACE(TRACE_ERROR, err, u"CQorXml::Save", u"Write file '%s' failed", path);
        return XML_ERR_FILE;
    }
    // The handle does not share deletion, so the file cannot be renamed while it is open.
    CloseHandle(h);
    if (!MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        DeleteFileW(temp);
        XML_TRACE(TRACE_ERROR, err, u"CQorXml::Save", u"Replace file '%s' failed", path);
        return XML_ERR_FILE;
    }
    return XML_OK;
}

// ---- cursor ----

CXMLElement* CQorXml::GetChildElem(UINT index, CXMLElement* elem) {
    CXMLElement* e = Elem(elem);
    return index < e->m_arrChild.GetCount() ? e->m_arrChild[index] : nullptr;
}

UINT CQorXml::GeElementCount(CXMLElement* elem) {
    return (UINT)Elem(elem)->m_arrChild.GetCount();
}

// On failure the cursor stays, so a caller must not call LeaveElement then, or it climbs one level
// too far. With elem given the search is below elem, and a later LeaveElement leads to elem, not
// to the former cursor.
CXMLElement* CQorXml::EnterElement(const WCHAR* name, CXMLElement* elem) {
    CXMLElement* e = Elem(elem);
    if (name) {
        for (CXMLElement* c : e->m_arrChild) {
            if (c->m_strName == name) {
                m_pCur = c;
                return c;
            }
        }
    }
    XML_TRACE(TRACE_ERROR, 0, u"CQorXml::EnterElement", u"Enter subelement <%s> from element <%s> failed",
              name, e->m_strName);
    return nullptr;
}

CXMLElement* CQorXml::EnterElement(UINT index, CXMLElement* elem) {
    CXMLElement* e = Elem(elem);
    if (index >= e->m_arrChild.GetCount()) {
        XML_TRACE(TRACE_ERROR, 0, u"CQorXml::EnterElement", u"Enter %d subelement from element <%s> failed",
                  (int)index, e->m_strName);
        return nullptr;
    }
    m_pCur = e->m_arrChild[index];
    return m_pCur;
}

BOOL CQorXml::LeaveElement() {
    if (!m_pCur->m_pParent) {
        XML_TRACE(TRACE_ERROR, 0, u"CQorXml::LeaveElement", u"Leave element <%s> failed", m_pCur->m_strName);
        return FALSE;
    }
    m_pCur = m_pCur->m_pParent;
    return TRUE;
}

const WCHAR* CQorXml::GetElementName(CXMLElement* elem) {
    CXMLElement* e = Elem(elem);
    if (e->m_strName.IsEmpty())
        XML_TRACE(TRACE_ERROR, 0, u"CQorXml::GetElementName", u"Element name is null");
    return e->m_strName;
}

// An element without text gives "" and a trace, not NULL. The pointer leads into the element and
// holds until its text is changed or the element is freed.
const WCHAR* CQorXml::GetElementData(CXMLElement* elem) {
    CXMLElement* e = Elem(elem);
    if (e->m_strData.IsEmpty())
        XML_TRACE(TRACE_CRITICAL, 0, u"CQorXml::GetElementData", u"Data of element <%s> is null",
                  e->m_strName);
    return e->m_strData;
}

void CQorXml::SetElementData(const WCHAR* text, CXMLElement* elem) {
    Elem(elem)->m_strData = text;
}

int CQorXml::GetElementDataInt() {
    return _wtoi(GetElementData());
}
INT64 CQorXml::GetElementDataInt64() {
    return _wtoi64(GetElementData());
}
double CQorXml::GetElementDataDouble() {
    return wcstod(GetElementData(), nullptr);
}

// Enters the child and leaves it again, which brings the cursor back because the child's parent is
// the current element. The text belongs to the child and outlives the move. After a failed entry
// the cursor has not moved, so there is nothing to leave.
const WCHAR* CQorXml::GetChildElemData(const WCHAR* name) {
    if (!EnterElement(name)) return nullptr;
    const WCHAR* text = GetElementData();
    LeaveElement();
    return text;
}

const WCHAR* CQorXml::GetChildElemData(UINT index) {
    if (!EnterElement(index)) return nullptr;
    const WCHAR* text = GetElementData();
    LeaveElement();
    return text;
}

BOOL CQorXml::GetChildElemData(const WCHAR* name, int& value) {
    return convert(GetChildElemData(name), value);
}

BOOL CQorXml::GetChildElemData(const WCHAR* name, INT64& value) {
    return convert(GetChildElemData(name), value);
}

BOOL CQorXml::GetChildElemData(const WCHAR* name, double& value) {
    return convert(GetChildElemData(name), value);
}

const WCHAR* CQorXml::GetAttrValue(const WCHAR* name, CXMLElement* elem) {
    CXMLElement* e = Elem(elem);
    if (name) {
        for (XMLATTR* a : e->m_arrAttr) {
            if (a->name == name) {
                if (a->value.IsEmpty())
                    XML_TRACE(TRACE_CRITICAL, 0, u"CQorXml::GetAttrValue",
                              u"Value of attribute '%s' is null in element <%s>", name, e->m_strName);
                return a->value;
            }
        }
    }
    XML_TRACE(TRACE_ERROR, 0, u"CQorXml::GetAttrValue", u"Not found attribute '%s' in element <%s>", name,
              e->m_strName);
    return nullptr;
}

BOOL CQorXml::GetAttrValue(const WCHAR* name, int& value) {
    return convert(GetAttrValue(name), value);
}

BOOL CQorXml::GetAttrValue(const WCHAR* name, INT64& value) {
    return convert(GetAttrValue(name), value);
}

BOOL CQorXml::GetAttrValue(const WCHAR* name, double& value) {
    return convert(GetAttrValue(name), value);
}

// ---- building ----

BOOL CQorXml::AddElement(const WCHAR* name, const WCHAR* text, BOOL enter) {
    if (!name) return FALSE;
    CXMLElement* e = new CXMLElement(name, m_pCur);
    e->m_strData = text;
    m_pCur->m_arrChild.Add(e);
    if (enter) m_pCur = e;
    return TRUE;
}

BOOL CQorXml::AddElement(const WCHAR* name, int value, BOOL enter) {
    return AddElement(name, qor_format(u"%d", value).c_str(), enter);
}

BOOL CQorXml::AddElement(const WCHAR* name, INT64 value, BOOL enter) {
    return AddElement(name, qor_format(u"%I64d", value).c_str(), enter);
}

BOOL CQorXml::AddElement(const WCHAR* name, double value, BOOL enter) {
    return AddElement(name, qor_format(u"%f", value).c_str(), enter);
}

// Works only below the cursor, which therefore stays valid. With NULL the attributes and the text
// of the current element stay.
BOOL CQorXml::DelElement(const WCHAR* name) {
    if (!name) {
        m_pCur->FreeChildren();
        return TRUE;
    }
    CAtlArray<CXMLElement*>& children = m_pCur->m_arrChild;
    for (size_t i = 0; i < children.GetCount(); ++i) {
        if (children[i]->m_strName == name) {
            CXMLElement* e = children[i];
            children.RemoveAt(i);
            delete e;
            return TRUE;
        }
    }
    XML_TRACE(TRACE_ERROR, 0, u"CQorXml::DelElement", u"Delete subelement <%s> from element <%s> failed",
              name, m_pCur->m_strName);
    return FALSE;
}

BOOL CQorXml::AddAttr(const WCHAR* name, const WCHAR* value) {
    if (!name) return FALSE;
    XMLATTR* a = new XMLATTR{CString(name), CString(value)};
    m_pCur->m_arrAttr.Add(a);
    m_pCur->m_nAttrLen += a->name.GetLength() + a->value.GetLength();
    return TRUE;
}

BOOL CQorXml::AddAttr(const WCHAR* name, int value) {
    return AddAttr(name, qor_format(u"%d", value).c_str());
}

BOOL CQorXml::AddAttr(const WCHAR* name, INT64 value) {
    return AddAttr(name, qor_format(u"%I64d", value).c_str());
}

BOOL CQorXml::AddAttr(const WCHAR* name, double value) {
    return AddAttr(name, qor_format(u"%f", value).c_str());
}

// Unlike DelElement, a NULL name deletes nothing: the loop does not start, and the call ends in
// the trace and FALSE.
BOOL CQorXml::DelAttr(const WCHAR* name) {
    CAtlArray<XMLATTR*>& attrs = m_pCur->m_arrAttr;
    for (size_t i = 0; name && i < attrs.GetCount(); ++i) {
        if (attrs[i]->name == name) {
            XMLATTR* a = attrs[i];
            m_pCur->m_nAttrLen -= a->name.GetLength() + a->value.GetLength();
            attrs.RemoveAt(i);
            delete a;
            return TRUE;
        }
    }
    XML_TRACE(TRACE_ERROR, 0, u"CQorXml::DelAttr", u"Delete attribute '%s' in element <%s>", name,
              m_pCur->m_strName);
    return FALSE;
}
