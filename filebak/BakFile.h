// One file's data into and out of a backup's stream (deflated or raw), the directory block, and locked
// files read from a shadow copy.
#pragma once
#include "DirFile.h"
#include "VolFile.h"
#include <memory>
#include <qorwin.h>

struct z_stream_s;

// The zlib stream of one block; ended on every way out (and by the destructor).
class CDeflate {
public:
    CDeflate();
    ~CDeflate();
    CDeflate(const CDeflate&) = delete;
    CDeflate& operator=(const CDeflate&) = delete;
    BOOL Initialize(int level);
    void SetInput(const BYTE* data, DWORD bytes);
    // One deflate call into out: the zlib result, *produced the bytes written into out.
    int Deflate(int flush, BYTE* out, DWORD outBytes, DWORD* produced);
    // Input bytes not consumed yet.
    DWORD AvailIn() const;
    void End();

private:
    std::unique_ptr<z_stream_s> m_z;
    bool m_init = false;
};

class CInflate {
public:
    CInflate();
    ~CInflate();
    CInflate(const CInflate&) = delete;
    CInflate& operator=(const CInflate&) = delete;
    BOOL Initialize();
    void SetInput(const BYTE* data, DWORD bytes);
    int Inflate(BYTE* out, DWORD outBytes, DWORD* produced);
    DWORD AvailIn() const;
    void End();

private:
    std::unique_ptr<z_stream_s> m_z;
    bool m_init = false;
};

class CBakFile : public CVolFile {
public:
    static constexpr DWORD BUFFER_SIZE = 32 * 1024; // raw copies; its halves feed and take zlib's streams
    static constexpr DWORD HALF_SIZE = BUFFER_SIZE / 2;

    explicit CBakFile(IQorArcOwner* owner = nullptr);
    ~CBakFile() override;

    // The block of one file (path: a Windows path; entry: its directory entry, filled with the data
    // offset, CRC-32, stored size and ARC_ATTR_DEFLATED). Writes nothing for an entry whose data lies in an
    // earlier backup or a file of size 0. Exactly entry.size bytes are stored: a file that became shorter
    // fails (ERROR_HANDLE_EOF); one that grew is stored up to the recorded size. After a failure, a broken
    // archive is told apart by WriteFailed().
    BOOL AppendFile(const WCHAR* path, DirEntry& entry);
    BOOL AddCompressFile(HANDLE source, DirEntry& entry);
    BOOL AddUncompressFile(HANDLE source, DirEntry& entry);

    // Checks the entry against this backup's stream, seeks to its data and reads it into target (or only
    // checks it when target is INVALID_HANDLE_VALUE or NULL); exactly entry.size plain bytes, then the
    // CRC-32 (ERROR_CRC).
    BOOL GetFile(const DirEntry& entry, HANDLE target);

    // The directory block: dir's whole file, then the directory fields of the backup header (top-level
    // size and count from the cursor).
    BOOL AddDirArea(CDirFile& dir, const CDirCursor& top);
    // This backup's directory block into dir's (new, empty) temporary file. The caller maps it with the
    // backup header's top-level size and count.
    BOOL GetDirArea(CDirFile& dir);

    // The shadow copy of a drive for files that cannot be opened; one at a time, a failed drive is not
    // tried again until CloseVss.
    BOOL OpenVssVolume(WCHAR letter);
    void CloseVss();
    WCHAR GetVssLetter() const { return m_vssLetter; }
    const CString& GetVssText() const { return m_vssText; }

    // The no-compress list: "." + FileType0 + "." + ... + FileType4 + ".".
    const CString& GetNoCompressList() const { return m_noCompress; }
    BOOL IsNoCompress(const WCHAR* fileName) const;
    // Settings.ini [ComprFileType] "FileType<index>" (the built-in list when empty), trimmed of ". \t\r\n";
    // builtIn: the built-in list. An index above 4 is taken as 4.
    static CString GetComprFileType(UINT index, BOOL builtIn);
    static const WCHAR* BuiltInComprFileType(UINT index);
    // The path of Settings.ini in the program folder.
    static CString SettingsPath();

private:
    BOOL GetCompressFile(const DirEntry& entry, HANDLE target, DWORD& crc);
    BOOL GetUncompressFile(const DirEntry& entry, HANDLE target, DWORD& crc);
    HANDLE OpenSource(const WCHAR* path);
    void Progress(UINT64 bytes) {
        if (m_owner) m_owner->AddProgress(bytes);
    }

    std::unique_ptr<BYTE[]> m_buffer;
    WCHAR m_vssLetter = 0;
    BOOL m_vssResult = FALSE;
    CString m_vssText;
    CString m_noCompress;
};
