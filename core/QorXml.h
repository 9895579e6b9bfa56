// The system's small XML dialect: UTF-16 documents of elements, attributes in double quotes and text,
// with a cursor (the current element) through which most operations work.
//
// Writing escapes what the reader would misread: in texts & < > as &amp; &lt; &gt; and TAB, LF, CR as
// &#9; &#10; &#13; (the reader drops raw ones); in attribute values & < > and the double quote. Reading
// decodes the five named entities (&lt; &gt; &amp; &quot; &apos;) and numeric character references
// (&#NN; &#xHH;) in texts and attribute values; any other '&' stays as it stands, so documents written
// without escaping (language texts use '&' for accelerators) read as before. Backslash escapes in element
// text (\t \n \r \" \\) are decoded only when the document is constructed with escapes on; Save never
// writes them.
//
// The parser, the writer and the release of the tree work without recursion, so nesting depth is bounded
// by memory only.
#pragma once
#include <qorwin.h>
#include <string_view>

// Results of Load and Save.
#define XML_OK 0
#define XML_ERR_BUFFER 1   // memory Load: NULL text or fewer than 2 bytes
#define XML_ERR_MISMATCH 2 // an end tag that does not close the current element
#define XML_ERR_FILE 3     // the file cannot be opened, read, created or written

struct XMLATTR {
    CString name;
    CString value;
};

// The character an entity or character reference stands for (name: the text between '&' and ';'), or 0
// when the reader decodes none there (the '&' then reads as itself).
QORAPI char32_t QorXmlEntityValue(std::u16string_view name);

class QORAPI CXMLElement {
public:
    CXMLElement(const WCHAR* name, CXMLElement* parent) : m_strName(name), m_pParent(parent) {}
    ~CXMLElement(); // frees the attributes and the whole subtree
    CXMLElement(const CXMLElement&) = delete;
    CXMLElement& operator=(const CXMLElement&) = delete;

    // Frees every child (with its subtree) and every attribute.
    void FreeChildren();
    void FreeAttributes();

    CString m_strName;
    CString m_strData;
    int m_nAttrLen = 0; // sum of the lengths of the attribute names and values
    CXMLElement* m_pParent = nullptr;
    CAtlArray<XMLATTR*> m_arrAttr;
    CAtlArray<CXMLElement*> m_arrChild;
};

class QORAPI CQorXml {
public:
    explicit CQorXml(BOOL escapes = FALSE);
    ~CQorXml();
    CQorXml(const CQorXml&) = delete;
    CQorXml& operator=(const CQorXml&) = delete;

    // Frees the root's children and attributes; the cursor goes back to the root.
    void Clear();

    // Every parse replaces the tree below the root and leaves the cursor at the root.
    // 0 success, 2 end-tag mismatch (the elements read so far stay), 3 file error.
    int Load(const WCHAR* path);
    // Text in memory (a leading U+FEFF is skipped): 0, 2, or 1 for a NULL text or a size below 2 bytes.
    int Load(const WCHAR* text, DWORD bytes);
    // Writes the document to a temporary file beside the target and renames it over the target, so the
    // target is either the old file or the whole new one. 0, or 3 when anything fails.
    int Save(const WCHAR* path);

    // An element argument NULL means the current element.
    CXMLElement* GetCurElem() { return m_pCur; }
    CXMLElement* GetChildElem(UINT index, CXMLElement* elem = nullptr);
    UINT GeElementCount(CXMLElement* elem = nullptr);
    CXMLElement* EnterElement(const WCHAR* name, CXMLElement* elem = nullptr);
    CXMLElement* EnterElement(UINT index, CXMLElement* elem = nullptr);
    BOOL LeaveElement();

    const WCHAR* GetElementName(CXMLElement* elem = nullptr);
    const WCHAR* GetElementData(CXMLElement* elem = nullptr);
    void SetElementData(const WCHAR* text, CXMLElement* elem = nullptr);
    int GetElementDataInt();
    INT64 GetElementDataInt64();
    double GetElementDataDouble();

    // The text of a child of the current element (the cursor stays); NULL when the child is missing.
    const WCHAR* GetChildElemData(const WCHAR* name);
    const WCHAR* GetChildElemData(UINT index);
    BOOL GetChildElemData(const WCHAR* name, int& value);
    BOOL GetChildElemData(const WCHAR* name, INT64& value);
    BOOL GetChildElemData(const WCHAR* name, double& value);

    const WCHAR* GetAttrValue(const WCHAR* name, CXMLElement* elem = nullptr);
    BOOL GetAttrValue(const WCHAR* name, int& value);
    BOOL GetAttrValue(const WCHAR* name, INT64& value);
    BOOL GetAttrValue(const WCHAR* name, double& value);

    // Appends a child to the current element; with enter TRUE it becomes current.
    BOOL AddElement(const WCHAR* name, const WCHAR* text, BOOL enter);
    BOOL AddElement(const WCHAR* name, int value, BOOL enter);
    BOOL AddElement(const WCHAR* name, INT64 value, BOOL enter);
    BOOL AddElement(const WCHAR* name, double value, BOOL enter);
    // Removes the first child of that name of the current element; NULL removes all children.
    BOOL DelElement(const WCHAR* name);

    BOOL AddAttr(const WCHAR* name, const WCHAR* value);
    BOOL AddAttr(const WCHAR* name, int value);
    BOOL AddAttr(const WCHAR* name, INT64 value);
    BOOL AddAttr(const WCHAR* name, double value);
    BOOL DelAttr(const WCHAR* name);

private:
    static constexpr DWORD kBufChars = 1024;

    int Parse();
    BOOL ReadBom();
    BOOL ReadNext(WCHAR& c);
    BOOL Refill();
    void ReadBack();
    BOOL ReadNextTag(CXMLElement* elem);
    BOOL ReadTagAttr(CXMLElement* elem);
    void ReadElementData(WCHAR first);
    CXMLElement* Elem(CXMLElement* elem) { return elem ? elem : m_pCur; }

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    WCHAR m_buf[kBufChars];
    DWORD m_nBufChars = 0;
    DWORD m_nBufPos = 0;
    const WCHAR* m_pMem = nullptr;
    UINT64 m_nRemain = 0;
    BOOL m_bEscapes;
    CXMLElement* m_pRoot;
    CXMLElement* m_pCur;
    int m_nOddByte = -1;        // a byte read from the file that waits for its second half
    BOOL m_bReadFailed = FALSE; // a read of the file failed (not its end)
};
