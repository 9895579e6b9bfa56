// The shell namespace of a virtual PC and the folder-browse dialog on it.
#include "QorBrowse.h"
#include "testhook.h"
#include "uitest.h"
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <qorwin/registry.h>
#include <testkit/testkit.h>

namespace fs = std::filesystem;
using namespace qorui;

namespace {

QString Q(const CString& s) {
    return QString::fromStdU16String(s.str());
}

// The display names of a folder's children, in CompareIDs order.
QStringList Children(IShellFolder* folder, DWORD flags, DWORD form = SHGDN_INFOLDER) {
    IEnumIDList* list = nullptr;
    EXPECT_EQ(folder->EnumObjects(nullptr, flags, &list), S_OK);
    std::vector<LPITEMIDLIST> items;
    LPITEMIDLIST item = nullptr;
    ULONG got = 0;
    while (list->Next(1, &item, &got) == S_OK) items.push_back(item);
    list->Release();
    // Sorted here so that the expected lists rest on CompareIDs and not on the order of
    // enumeration.
    std::sort(items.begin(), items.end(), [folder](LPITEMIDLIST a, LPITEMIDLIST b) {
        return HRESULT_CODE_SHORT(folder->CompareIDs(0, a, b)) < 0;
    });
    QStringList names;
    for (LPITEMIDLIST i : items) {
        STRRET ret{};
        CString name;
        EXPECT_EQ(folder->GetDisplayNameOf(i, form, &ret), S_OK);
        EXPECT_TRUE(QorStrRetToString(ret, i, name));
        names << Q(name);
        ILFree(i);
    }
    return names;
}

class Browse : public ::testing::Test {
protected:
    void SetUp() override {
        c = pc.add_drive('C', "fixed", true);
        pc.add_drive('D');
        pc.install();
        fs::create_directories(c + "/Data/Sub");
        fs::create_directories(c + "/Data/Alpha");
        testkit::write_file(c + "/Data/f.txt", "f");
        testkit::write_file(c + "/Data/B.txt", "b");
        // On disk from the start, but part of the shell's desktop only once a test calls
        // SetDesktop.
        fs::create_directories(c + "/Users/me/Desktop/folder");
        testkit::write_file(c + "/Users/me/Desktop/note.txt", "n");
        // The link leads back to an ancestor, so a walk that followed it would never end; the
        // dialog reads one level at a time.
        fs::create_symlink(c + "/Data", c + "/Data/Sub/link");
        testhook::Reset();
    }
    void TearDown() override { testhook::Reset(); }
    void SetDesktop(const std::u16string& path) {
        HKEY key = nullptr;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                                  u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and counts the terminator: the 19 characters of C:\Users\me\Desktop
        // give 40.
        ASSERT_EQ(RegSetValueExW(key, u"Desktop", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 DWORD((path.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    testkit::VirtualPC pc;
    std::string c;
};

TEST_F(Browse, TheNamespaceOfTheMachine) {
    IShellFolder* desk = nullptr;
    ASSERT_EQ(SHGetDesktopFolder(&desk), S_OK);
    const QStringList virtuals = {"Computer", "Recycle Bin", "Internet Explorer", "All Control Panel Items",
                                  "Control Panel", "Control Panel Home", "Network"};
    QStringList top = Children(desk, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
    EXPECT_EQ(top.size(), 7) << top.join(",").toStdString(); // no desktop folder: no files
    for (const QString& v : virtuals) EXPECT_TRUE(top.contains(v)) << v.toStdString();
    EXPECT_EQ(top.first(), "Computer"); // folders, then by name ignoring case

    SetDesktop(u"C:\\Users\\me\\Desktop");
    // The same desk object is listed again, so the registry value must take effect without
    // fetching the desktop anew.
    top = Children(desk, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
    EXPECT_EQ(top.mid(top.size() - 2), (QStringList{"folder", "note.txt"})) << top.join(",").toStdString();
    // By name alone "folder" would come before "Network"; the virtual items have to stay ahead of
    // what lies in the desktop directory.
    EXPECT_TRUE(top.indexOf("folder") > top.indexOf("Network"));

    // Computer: the drives; a folder: folders first, then names in one ignore-case order.
    LPITEMIDLIST drives = nullptr;
    ASSERT_EQ(SHGetFolderLocation(nullptr, CSIDL_DRIVES, nullptr, 0, &drives), S_OK);
    IShellFolder* computer = nullptr;
    ASSERT_EQ(desk->BindToObject(drives, nullptr, &computer), S_OK);
    // SetUp adds C: and D: but not Z:, which is expected all the same.
    EXPECT_EQ(Children(computer, SHCONTF_FOLDERS), (QStringList{"Local Disk (C:)", "Local Disk (D:)", "Network Drive (Z:)"}));
    EXPECT_EQ(Children(computer, SHCONTF_FOLDERS, SHGDN_FORPARSING), (QStringList{"C:\\", "D:\\", "Z:\\"}));
    computer->Release();

    LPITEMIDLIST data = QorShellPidlFromPath(u"c:\\DATA");
    ASSERT_NE(data, nullptr);
    CString path;
    ASSERT_TRUE(QorShellGetPath(data, path));
    EXPECT_EQ(Q(path), "C:\\Data"); // the names as they are on disk
    IShellFolder* folder = nullptr;
    ASSERT_EQ(desk->BindToObject(data, nullptr, &folder), S_OK);
    // Sub stands before B.txt although S follows B, which shows that folders win over the name
    // order.
    EXPECT_EQ(Children(folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS), (QStringList{"Alpha", "Sub", "B.txt", "f.txt"}));
    EXPECT_EQ(Children(folder, SHCONTF_NONFOLDERS), (QStringList{"B.txt", "f.txt"}));
    folder->Release();

    // PIDLs: combined, compared without regard to case, the virtual one without a path.
    LPITEMIDLIST rel = nullptr;
    // What the desktop parses is relative to the desktop and therefore absolute, so it must equal
    // the PIDL made from the path.
    ASSERT_EQ(desk->ParseDisplayName(nullptr, nullptr, u"C:\\Data", nullptr, &rel, nullptr), S_OK);
    EXPECT_TRUE(ILIsEqual(rel, data));
    LPITEMIDLIST sub = QorShellPidlFromPath(u"C:\\data\\sub");
    IShellFolder* dataFolder = nullptr;
    ASSERT_EQ(desk->BindToObject(data, nullptr, &dataFolder), S_OK);
    LPITEMIDLIST subRel = nullptr;
    // Goes in as the set of attributes asked about and comes back with those the item has.
    ULONG attrs = SFGAO_FOLDER | SFGAO_FILESYSTEM;
    ASSERT_EQ(dataFolder->ParseDisplayName(nullptr, nullptr, u"SUB", nullptr, &subRel, &attrs), S_OK);
    EXPECT_EQ(attrs, SFGAO_FOLDER | SFGAO_FILESYSTEM);
    LPITEMIDLIST combined = ILCombine(data, subRel);
    EXPECT_TRUE(ILIsEqual(combined, sub));
    // Both parts end in a two-byte terminator and the joined PIDL keeps one: sizes of 50 and 20
    // would give 68.
    EXPECT_EQ(ILGetSize(combined), ILGetSize(data) + ILGetSize(subRel) - 2);
    EXPECT_FALSE(ILIsEqual(combined, data));
    // A folder sorts before what lies in it.
    EXPECT_LT(HRESULT_CODE_SHORT(desk->CompareIDs(0, data, combined)), 0);
    EXPECT_EQ(HRESULT_CODE_SHORT(desk->CompareIDs(0, sub, combined)), 0);
    WCHAR buf[MAX_PATH];
    EXPECT_TRUE(SHGetPathFromIDListW(combined, buf));
    EXPECT_EQ(std::u16string(buf), u"C:\\Data\\Sub");
    // Computer is a virtual item, so both ways of asking for its path must fail.
    EXPECT_FALSE(SHGetPathFromIDListW(drives, buf));
    EXPECT_FALSE(QorShellGetPath(drives, path));
    LPITEMIDLIST missing = nullptr;
    EXPECT_TRUE(FAILED(dataFolder->ParseDisplayName(nullptr, nullptr, u"nothing", nullptr, &missing, nullptr)));
    // A failed parse must leave the output null, so the caller has nothing to free.
    EXPECT_EQ(missing, nullptr);
    // A symbolic link is a reparse point of the folder.
    EXPECT_TRUE(GetFileAttributesW(u"C:\\Data\\Sub\\link") & FILE_ATTRIBUTE_REPARSE_POINT);
    for (LPITEMIDLIST p : {drives, data, rel, sub, subRel, combined}) ILFree(p);
    dataFolder->Release();
    desk->Release();

    // The three forms of a returned text.
    LPITEMIDLIST one = QorShellPidlFromPath(u"C:\\Data");
    STRRET ret{};
    CString text;
    ret.uType = STRRET_CSTR;
    strcpy(ret.cStr, "plain");
    EXPECT_TRUE(QorStrRetToString(ret, one, text));
    EXPECT_EQ(Q(text), "plain");
    ret.uType = STRRET_OFFSET;
    ret.uOffset = 0;
    EXPECT_TRUE(QorStrRetToString(ret, one, text)); // the bytes of the item as 8-bit text
    // 7 is none of the STRRET types, so the conversion has to refuse it.
    ret.uType = 7;
    EXPECT_FALSE(QorStrRetToString(ret, one, text));
    ILFree(one);
    IMalloc* malloc = nullptr;
    ASSERT_EQ(SHGetMalloc(&malloc), S_OK);
    // Memory from the shell's allocator goes back through the same object.
    void* block = malloc->Alloc(16);
    ASSERT_NE(block, nullptr);
    malloc->Free(block);
}

// A wrapper whose start-up changes the OK button, and that records the status texts.
class Recorder : public CQorBrowseFolder {
public:
    QStringList statuses;
    // Null until the answer sets it, so texts are recorded only from then on.
    CBrowseFolderDlg* dlg = nullptr;
    bool changeOk = false;
    void OnInit() override {
        // The base goes first, so the start folder is selected and its status shown before the
        // button is changed.
        CQorBrowseFolder::OnInit();
        if (changeOk) {
            SetOKText(u"Choose");
            EnableOK(FALSE);
        }
    }
    void OnSelChanged(LPCITEMIDLIST pidl) override {
        // The base sends the new status text synchronously, so the label read below already shows
        // the result, or the old text for an item without a path.
        CQorBrowseFolder::OnSelChanged(pidl);
        if (dlg) statuses << dlg->Status()->text();
    }
};

// Queues an answer for the next dialog; a dialog the answer leaves open is cancelled, so no test hangs.
void Answer(std::function<void(CBrowseFolderDlg*)> act) {
    // Takes act by value, since the hook calls it after Answer has returned.
    testhook::Push([act](const testhook::Modal& m) {
        auto* dlg = dynamic_cast<CBrowseFolderDlg*>(m.window);
        ASSERT_NE(dlg, nullptr);
        // Fires only when control is back in the event loop, so act has finished by then, even if
        // an ASSERT cut it short. With dlg as the context object nothing is called once the dialog
        // is destroyed.
        QTimer::singleShot(0, dlg, [dlg] { dlg->reject(); });
        act(dlg);
    });
}

QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& text) {
    // Looks at direct children already in the tree and accepts a null item; a folder that has not
    // been filled yields null.
    for (int i = 0; item && i < item->childCount(); i++)
        if (item->child(i)->text(0) == text) return item->child(i);
    return nullptr;
}

TEST_F(Browse, TheChosenFolderAndItsPath) {
    Recorder browse;
    browse.m_bi.ulFlags = BIF_STATUSTEXT;
    browse.m_bi.lpszTitle = u"Pick a folder";
    // Spelled in lower case on purpose: the status must keep this text, while the tree and the
    // returned path use the names on disk.
    CString path(u"c:\\data");
    QStringList children;
    Answer([&](CBrowseFolderDlg* dlg) {
        browse.dlg = dlg;
        // It opened at the start folder with the start text as status.
        QTreeWidgetItem* cur = dlg->Tree()->currentItem();
        ASSERT_NE(cur, nullptr);
        // The tree shows the name from the disk, not the spelling of the start path.
        EXPECT_EQ(cur->text(0), "Data");
        EXPECT_EQ(dlg->Status()->text(), "c:\\data");
        EXPECT_EQ(dlg->Tree()->topLevelItem(0)->text(0), "Computer");
        cur->setExpanded(true); // fills it
        for (int i = 0; i < cur->childCount(); i++) children << cur->child(i)->text(0);
        QImage img = dlg->grab().toImage();
        // The picture is taken in each run but saved only if the environment variable names a
        // directory.
        if (const char* shots = getenv("QOR_UI_SHOTS")) img.save(QString(shots) + "/browse.png");
        // Setting the current item runs the callback before it returns, so the status can be
        // checked on the next line.
        dlg->Tree()->setCurrentItem(Child(cur, "Sub"));
        EXPECT_EQ(dlg->Status()->text(), "C:\\Data\\Sub");
        dlg->Tree()->setCurrentItem(dlg->Tree()->topLevelItem(0)); // Computer: no path, the text stays
        EXPECT_EQ(dlg->Status()->text(), "C:\\Data\\Sub");
        dlg->Tree()->setCurrentItem(Child(cur, "Sub"));
        QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
    });
    ASSERT_TRUE(browse.SelectFolder(path));
    EXPECT_EQ(Q(path), "C:\\Data\\Sub");
    EXPECT_EQ(children, (QStringList{"Alpha", "Sub"})); // no files without BIF_BROWSEINCLUDEFILES
    // One entry for each of the three selections: Sub, then Computer, which repeats the old text,
    // then Sub again. The selection made at start-up must not appear.
    EXPECT_EQ(browse.statuses, (QStringList{"C:\\Data\\Sub", "C:\\Data\\Sub", "C:\\Data\\Sub"}));
    auto log = testhook::Log();
    // One call to SelectFolder must report one modal dialog to the hook.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].unexpected);
    EXPECT_EQ(log[0].title, "Browse For Folder");

    // Helpers outside the dialog do nothing.
    browse.dlg = nullptr;
    browse.SetStatusText(u"x");
    browse.EnableOK(TRUE);
}

TEST_F(Browse, CancelComputerAndTooLongLeaveThePath) {
    struct Case {
        const char* what;
        std::function<void(CBrowseFolderDlg*)> act;
    };
    std::string deep = c;
    std::u16string deepWin = u"C:";
    // Each round adds a backslash and 60 characters. From the 2 of "C:" four rounds give 246 and
    // the fifth 307, the first length above a MAX_PATH of 260. Each single name stays short, so
    // only the whole path is too long.
    while (deepWin.size() <= MAX_PATH) {
        std::string name(60, 'x');
        deep += "/" + name;
        deepWin += u"\\" + std::u16string(60, u'x');
    }
    fs::create_directories(deep);
    const Case cases[] = {
        {"cancel", [](CBrowseFolderDlg* dlg) { dlg->reject(); }},
        {"Computer",
         [](CBrowseFolderDlg* dlg) {
             // Without BIF_RETURNONLYFSDIRS the OK button stays enabled on Computer, so the dialog
             // does return an item and the failure comes from turning it into a path.
             dlg->Tree()->setCurrentItem(dlg->Tree()->topLevelItem(0));
             QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
         }},
        {"too long",
         [&](CBrowseFolderDlg* dlg) {
             LPITEMIDLIST pidl = QorShellPidlFromPath(deepWin.c_str());
             ASSERT_NE(pidl, nullptr);
             // Opens the drive and the five nested folders on the way, which shows that the tree
             // itself has no such length limit.
             ASSERT_TRUE(dlg->SelectPidl(pidl, false));
             ILFree(pidl);
             EXPECT_EQ(dlg->Tree()->currentItem()->text(0).size(), 60);
             QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
         }},
    };
    for (const Case& k : cases) {
        CQorBrowseFolder browse;
        CString path(u"D:\\");
        // Without this flag a dialog that never opened would also give FALSE and look like a pass.
        bool ran = false;
        Answer([&](CBrowseFolderDlg* dlg) {
            ran = true;
            k.act(dlg);
        });
        EXPECT_FALSE(browse.SelectFolder(path)) << k.what;
        EXPECT_TRUE(ran);
        EXPECT_EQ(Q(path), "D:\\") << k.what;
    }
    LPITEMIDLIST pidl = QorShellPidlFromPath(deepWin.c_str());
    WCHAR buf[MAX_PATH];
    EXPECT_FALSE(SHGetPathFromIDListW(pidl, buf));
    CString whole;
    // The CString form has no fixed buffer, so it returns the full path that SHGetPathFromIDListW
    // refuses.
    EXPECT_TRUE(QorShellGetPath(pidl, whole));
    EXPECT_EQ(whole.str(), deepWin);
    ILFree(pidl);
}

TEST_F(Browse, FilesOkTextAndExpansion) {
    Recorder browse;
    browse.changeOk = true;
    browse.m_bi.ulFlags = BIF_BROWSEINCLUDEFILES;
    // A file can be the start item because BIF_BROWSEINCLUDEFILES puts files into the tree.
    CString path(u"C:\\Data\\f.txt");
    Answer([&](CBrowseFolderDlg* dlg) {
        EXPECT_EQ(dlg->OkButton()->text(), "Choose");
        // Disabled in OnInit and still so here: without BIF_RETURNONLYFSDIRS a selection change
        // does not touch the button.
        EXPECT_FALSE(dlg->OkButton()->isEnabled());
        QTreeWidgetItem* cur = dlg->Tree()->currentItem();
        ASSERT_NE(cur, nullptr);
        EXPECT_EQ(cur->text(0), "f.txt");
        QStringList names;
        // Opening at the file has already filled its parent, so the siblings are there without
        // expanding anything.
        for (int i = 0; i < cur->parent()->childCount(); i++) names << cur->parent()->child(i)->text(0);
        EXPECT_EQ(names, (QStringList{"Alpha", "Sub", "B.txt", "f.txt"}));
        // Expanding by path fills the folder; the link inside is listed as the folder sees it.
        SendMessageW(dlg->hwnd(), BFFM_SETEXPANDED, TRUE, LPARAM(u"C:\\Data\\Sub"));
        QTreeWidgetItem* sub = Child(cur->parent(), "Sub");
        EXPECT_TRUE(sub->isExpanded());
        // Expanding must leave the selection alone, unlike BFFM_SETSELECTIONW.
        EXPECT_EQ(dlg->Tree()->currentItem(), cur);
        // A disabled button ignores the click, so it has to be enabled first, here by a message as
        // an outside caller would send it.
        SendMessageW(dlg->hwnd(), BFFM_ENABLEOK, 0, TRUE);
        QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
    });
    ASSERT_TRUE(browse.SelectFolder(path));
    // The wrapper does not insist on a folder; the path of the chosen file comes back as it is.
    EXPECT_EQ(Q(path), "C:\\Data\\f.txt");
}

} // namespace
