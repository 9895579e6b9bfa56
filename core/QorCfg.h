// Typed access to one INI file through the private-profile functions.
#pragma once
#include <qorwin.h>

// Holds just the path, no open handle and no cached values, so copies are independent objects that
// work on the same file and see each other's writes.
class QORAPI CQorCfg {
public:
    CQorCfg() = default;
    CQorCfg(const WCHAR* fileName) : m_file(fileName) {}
    CQorCfg(const CQorCfg&) = default;
    CQorCfg& operator=(const CQorCfg&) = default;
    ~CQorCfg() = default;

    // Builds the path from a format and its arguments, whereas the constructor takes the path as
    // it stands.
    template <class... A> void SetFileName(qor::fmt::WFormat<A...> f, const A&... a) {
        m_file.Format(f, a...);
    }
    // Gives out the member itself: changing it sends later reads and writes to another file.
    CString& GetFileName() { return m_file; }

    // In the number methods hex overrides isSigned, and a value should be read with the flags it
    // was written with: the text 4294967295 is the unsigned form of -1.
    BOOL SetInt32Value(const WCHAR* section, const WCHAR* key, int value, BOOL hex, BOOL isSigned);
    int GetInt32Value(const WCHAR* section, const WCHAR* key, int def, BOOL hex, BOOL isSigned);
    BOOL SetInt64Value(const WCHAR* section, const WCHAR* key, INT64 value, BOOL hex, BOOL isSigned);
    INT64 GetInt64Value(const WCHAR* section, const WCHAR* key, INT64 def, BOOL hex, BOOL isSigned);
    BOOL SetDoubleValue(const WCHAR* section, const WCHAR* key, double value);
    double GetDoubleValue(const WCHAR* section, const WCHAR* key, double def);
    BOOL SetGuidValue(const WCHAR* section, const WCHAR* key, const GUID& value);
    BOOL GetGuidValue(const WCHAR* section, const WCHAR* key, GUID& out);
    BOOL SetStringValue(const WCHAR* section, const WCHAR* key, const WCHAR* value);
    // The result is trimmed at both ends, also when it is def; a null def counts as empty.
    void GetStringValue(const WCHAR* section, const WCHAR* key, CString& out, const WCHAR* def);
    BOOL SetBinaryValue(const WCHAR* section, const WCHAR* key, const void* data, DWORD size);
    BOOL GetBinaryValue(const WCHAR* section, const WCHAR* key, void* data, DWORD size);

    BOOL SetSection(const WCHAR* section, const WCHAR* lines);
    DWORD GetSection(const WCHAR* section, WCHAR* buffer, DWORD chars);
    // Adds to the map and overwrites equal keys; it does not empty the map first.
    void GetSection(const WCHAR* section, CAtlMap<CString, CString>& map);
    void GetSectionNames(CAtlArray<CString>& names);
    void GetKeyNames(const WCHAR* section, CAtlArray<CString>& names);
    BOOL RemoveSection(const WCHAR* section);
    BOOL RemoveAllKeys(const WCHAR* section);
    BOOL RemoveKey(const WCHAR* section, const WCHAR* key);

private:
    static BOOL IsValidName(const WCHAR* name) { return name && name[0]; }
    // Splits a list of zero-ended strings and appends them to names.
    static void GetNames(const WCHAR* list, DWORD chars, CAtlArray<CString>& names);
    // The string read of a number: empty when missing.
    CString ReadNumberText(const WCHAR* section, const WCHAR* key);

    CString m_file;
};
