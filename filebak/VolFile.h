// The byte stream of one file backup across its volume files: volume and backup headers, the comment,
// reading and writing at stream offsets.
#pragma once
#include "ArcFormat.h"
#include "ArcOwner.h"
#include <qorwin.h>

class CVolFile {
public:
    explicit CVolFile(IQorArcOwner* owner = nullptr);
    virtual ~CVolFile();
    CVolFile(const CVolFile&) = delete;
    CVolFile& operator=(const CVolFile&) = delete;

    // Closes the volume and empties every header and counter (also done on construction).
    void Reset();
    void CloseVolume();

    // Writing. The stream goes into new volumes from the current volume on, each replaced when it exists.
    // CreateVolume fails without a trace (the caller's message follows).
    BOOL CreateVolume();
    BOOL Write(const void* data, DWORD bytes);
    // The comment (its length x 2 in the header field; refused beyond 61,440 bytes). Empty writes nothing.
    BOOL AddComment(const CString& comment);
    // The end of a backup: the tail gap, the stream size, the header CRC and the 88 bytes of BakHdr.
    BOOL AddBackupHdr();
    // Closes the volume and deletes the volumes from the first one up to, not including, the current one.
    void Delete();

    // Any volume create or write failure makes the stream unusable: every later Write fails with the first
    // failure's error, and WriteFailed() tells a failed file read apart from a broken archive.
    BOOL WriteFailed() const { return m_writeError != 0; }
    DWORD WriteError() const { return m_writeError; }

    // Reading. OpenVolume(n) asks the owner to retry when volume n cannot be opened; the header is checked
    // and must name volume n.
    BOOL OpenVolume(int volume);
    BOOL Seek(UINT64 streamOffset);
    BOOL Read(void* data, DWORD bytes);
    BOOL GetComment(CString& comment);

    // Opens a backup from one of its volume files (name without ".vyx", e.g. "docs12"): the volume number
    // of its header, or -1. With readHeader set, the last 88 bytes are read as the backup header; readHeader
    // is cleared when they are not a valid one (ERR_NOT_MAIN_VOL) or the first volume would be negative.
    // A whole backup needs a result >= 0 and readHeader still set. The volume header, backup header (empty
    // unless valid), folder and base name are replaced by those of the file.
    int OpenArchive(const WCHAR* folder, const WCHAR* name, BOOL& readHeader);

    // The archive's folder (a trailing backslash is added) and base name, for writing.
    void SetArchive(const WCHAR* folder, const WCHAR* baseName);
    // The first volume of a new backup; the current volume starts there.
    void SetFirstVolume(int volume);

    IQorArcOwner* GetOwner() const { return m_owner; }
    void SetOwner(IQorArcOwner* owner) { m_owner = owner; }
    VolHdr& GetVolHdr() { return m_volHdr; }
    BakHdr& GetBakHdr() { return m_bakHdr; }
    const VolHdr& GetVolHdr() const { return m_volHdr; }
    const BakHdr& GetBakHdr() const { return m_bakHdr; }
    int GetFirstVolume() const { return m_first; }
    int GetCurrentVolume() const { return m_current; }
    int GetMainVolume() const { return m_main; }
    UINT64 GetStreamCount() const { return m_count; }
    UINT64 GetPosition() const { return m_pos; }
    const CString& GetFolder() const { return m_folder; }
    const CString& GetBaseName() const { return m_base; }
    BOOL IsOpen() const { return m_hVol != INVALID_HANDLE_VALUE; }
    CString GetVolumePath(int volume) const { return ArcVolumeName(m_folder, m_base, volume); }

protected:
    BOOL IsAborted() const { return m_owner && m_owner->IsAborted(); }
    BOOL FailWrite(DWORD error);

    HANDLE m_hVol = INVALID_HANDLE_VALUE;
    int m_first = 0;
    int m_current = 0;
    int m_main = -1;
    UINT64 m_pos = 0;
    IQorArcOwner* m_owner = nullptr;
    UINT64 m_count = 0;
    VolHdr m_volHdr{};
    BakHdr m_bakHdr{};
    CString m_folder;
    CString m_base;
    DWORD m_writeError = 0;
};
