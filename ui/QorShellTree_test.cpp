// The shell tree on a virtual PC: what it shows, the marks, the backup list it writes, and a backup made
// from that list.
#include "QorShellTree.h"
#include "uitest.h"
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <qorwin/registry.h>
#include <set>
#include <sys/wait.h>
#include <testkit/testkit.h>

namespace fs = std::filesystem;

namespace {

// Makes the protected method callable from the tests.
class Tree : public CShellTree {
public:
    using CShellTree::GetItemType;
};

// Gives each test its own machine with a small tree on C:. The members c and e hold the host
// directories behind two drives, so files are made and read through the host while the tree sees
// drive paths.
class ShellTree : public ::testing::Test {
protected:
    void SetUp() override {
        c = pc.add_drive('C', "fixed", true);
        pc.add_drive('D');
        e = pc.add_drive('E');
        pc.install();
        for (const char* dir : {"Windows", "src/a/sub", "src/Empty", "Users/me/Desktop"})
            fs::create_directories(c + "/" + dir);
        // Upper and lower case are mixed on purpose in the names under src: a sort by character
        // code would put D.DOC before b.doc.
        for (const char* file : {"Windows/win.ini", "boot.ini", "src/a/one.txt", "src/a/sub/two.txt",
                                 "src/b.doc", "src/c.txt", "src/D.DOC", "Users/me/Desktop/note.txt"})
            testkit::write_file(c + "/" + file, std::string("data of ") + file);
        // One link to a folder and one to a file. The second ends in .doc, so it would pass the
        // .doc. filter if links were not dropped earlier.
        fs::create_directory_symlink(c + "/src/a", c + "/src/link");
        fs::create_symlink(c + "/src/c.txt", c + "/src/flink.doc");
        HKEY key = nullptr;
        // The desktop folder is looked up under this key, which is how note.txt comes to be a
        // top-level item.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                                  u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string desk = u"C:\\Users\\me\\Desktop";
        // The size is in bytes and includes the end mark: 19 characters give 20 * 2 = 40.
        ASSERT_EQ(RegSetValueExW(key, u"Desktop", 0, REG_SZ, reinterpret_cast<const BYTE*>(desk.c_str()),
                                 DWORD((desk.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void Show(CShellTree& tree) {
        tree.resize(400, 600);
        tree.show();
        // Clicks need a laid-out window, so tests that use Click call this first. A failed ASSERT
        // in a helper leaves the helper but not the test.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    }
    void Click(CShellTree& tree, QTreeWidgetItem* item) {
        ASSERT_NE(item, nullptr);
        // An item under a closed parent has no rectangle to click, so the ancestors are opened
        // before scrolling to it.
        for (auto* p = item->parent(); p; p = p->parent()) p->setExpanded(true);
        tree.scrollToItem(item);
        QRect r = tree.StateImageRect(item);
        ASSERT_FALSE(r.isEmpty()) << item->text(0).toStdString();
        // The click goes to the viewport, whose coordinates the rectangle uses.
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, r.center());
    }
    QTreeWidgetItem* Top(CShellTree& tree, const QString& text) {
        for (int i = 0; i < tree.topLevelItemCount(); i++)
            if (tree.topLevelItem(i)->text(0) == text) return tree.topLevelItem(i);
        return nullptr;
    }
    testkit::VirtualPC pc;
    std::string c, e;
    testkit::TempDir dir;
};

TEST_F(ShellTree, ShowsTheDesktopWithComputerOpen) {
    {
        Tree tree;
        ASSERT_TRUE(tree.InitTree(TRUE, u""));
        // Had the second filter been taken, note.txt would be missing from the list below.
        EXPECT_TRUE(tree.InitTree(FALSE, u".x.")); // once only
        tree.DisplayTree(nullptr);
        // Neither the Recycle Bin nor the Control Panel folders; the desktop's file after the folders.
        EXPECT_EQ(uitest::child_texts(tree.invisibleRootItem()),
                  (QStringList{"Computer", "Network", "note.txt"}));
        QTreeWidgetItem* computer = tree.DrivesItem();
        ASSERT_EQ(computer, tree.topLevelItem(0));
        EXPECT_TRUE(computer->isExpanded());
        // DisplayTree selects Computer after expanding it, and the icon check further down relies
        // on that selection.
        EXPECT_EQ(tree.currentItem(), computer);
        EXPECT_EQ(uitest::child_texts(computer), (QStringList{"Local Disk (C:)", "Local Disk (D:)",
                                                              "Local Disk (E:)", "Network Drive (Z:)"}));
        CString path;
        EXPECT_TRUE(tree.IsVirtual(computer));
        EXPECT_EQ(tree.GetFullPath(computer, &path), 1u);
        EXPECT_TRUE(path.IsEmpty());
        QTreeWidgetItem* drive = computer->child(0);
        EXPECT_EQ(tree.GetFullPath(drive, &path), 3u);
        EXPECT_EQ(path.str(), u"C:\\");
        CString name;
        EXPECT_EQ(tree.GetItemType(drive, name), 0u); // a drive root is no d element
        // A null item is a plain failure and leaves the path empty.
        EXPECT_EQ(tree.GetFullPath(nullptr, &path), 0u);
        EXPECT_EQ(tree.GetItemType(Top(tree, "note.txt"), name), 2u);
        EXPECT_EQ(name.str(), u"note.txt");
        EXPECT_EQ(tree.currentItem()->data(0, CShellTree::kImageRole).toInt(), QOR_ICON_COMPUTER);
        EXPECT_EQ(drive->data(0, CShellTree::kImageRole).toInt(), QOR_ICON_DRIVE);

        // Folders fill once, sorted folders first; links are never shown; an empty folder loses its button.
        QTreeWidgetItem* src = tree.SearchTree(u"c:\\SRC");
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(src->text(0), "src");
        EXPECT_EQ(tree.currentItem(), src);
        tree.Expand(src);
        // Folders come first, then names without regard to case; neither link is listed.
        EXPECT_EQ(uitest::child_texts(src), (QStringList{"a", "Empty", "b.doc", "c.txt", "D.DOC"}));
        tree.Expand(src);
        src->setExpanded(false);
        src->setExpanded(true);
        // Expanding again by call or by the view must not list the folder twice, which would give
        // 10 children.
        EXPECT_EQ(src->childCount(), 5);
        QTreeWidgetItem* empty = src->child(1);
        EXPECT_EQ(empty->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
        tree.Expand(empty);
        EXPECT_EQ(empty->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);
        EXPECT_EQ(src->child(0)->data(0, CShellTree::kImageRole).toInt(), QOR_ICON_FOLDER);
        EXPECT_EQ(src->child(2)->data(0, CShellTree::kImageRole).toInt(), QOR_ICON_FILE);

        // A search stops at the first missing part and selects the last item found.
        EXPECT_EQ(tree.SearchTree(u"C:\\src\\A\\SUB\\two.TXT")->text(0), "two.txt");
        // The path does not exist, so the search gives null and not the drive it could have
        // reached.
        EXPECT_EQ(tree.SearchTree(u"C:\\nothing"), nullptr);
        EXPECT_EQ(tree.SearchTree(u"\\\\server\\share"), nullptr);
        EXPECT_EQ(tree.FindSubItem(src, u"C.TXT"), src->child(3));

        // A folder made after the fill is added in its place.
        fs::create_directories(c + "/src/Middle");
        QTreeWidgetItem* added = tree.AddFolder(src, u"middle");
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->text(0), "Middle");
        // The new folder sorts behind a and Empty but before the files. Its text is the name on
        // disk, not the lower-case one passed in.
        EXPECT_EQ(src->indexOfChild(added), 2);
        EXPECT_EQ(tree.AddFolder(src, u"none"), nullptr);
        EXPECT_GT(CShellTree::PidlCount(), 0);

        // Showing the tree again frees the old items' PIDLs.
        int count = CShellTree::PidlCount();
        tree.DisplayTree(nullptr);
        // The new tree holds just the desktop level and the drives, fewer items than with src
        // opened.
        EXPECT_LT(CShellTree::PidlCount(), count);
        tree.clear();
        EXPECT_EQ(CShellTree::PidlCount(), 0);
        // Filled once more, so that the destructor has items to free before the count after this
        // block.
        tree.DisplayTree(nullptr);
    }
    EXPECT_EQ(CShellTree::PidlCount(), 0);
}

TEST_F(ShellTree, ASearchStopsAtALink) {
    // The link exists but is not shown: the search ends at its folder.
    Tree tree;
    // Without checks the base class is not set up for marks, which is why the state below is 0.
    ASSERT_TRUE(tree.InitTree(FALSE, nullptr));
    tree.DisplayTree(nullptr);
    // The path has to exist, as one.txt does through the link; otherwise the result would be null
    // and not src.
    QTreeWidgetItem* item = tree.SearchTree(u"c:\\src\\LINK\\one.txt");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(0), "src");
    EXPECT_EQ(tree.GetState(item), 0u); // no state images
}

TEST_F(ShellTree, ATreeRootedAtAFolder) {
    Tree tree;
    ASSERT_TRUE(tree.InitTree(TRUE, u""));
    LPITEMIDLIST root = QorShellPidlFromPath(u"C:\\src");
    ASSERT_NE(root, nullptr);
    tree.DisplayTree(root);
    // The tree works on a copy, so the root can be freed as soon as DisplayTree returns.
    ILFree(root);
    EXPECT_EQ(tree.DrivesItem(), nullptr);
    EXPECT_EQ(uitest::child_texts(tree.invisibleRootItem()),
              (QStringList{"a", "Empty", "b.doc", "c.txt", "D.DOC"}));
    EXPECT_EQ(tree.SearchTree(u"C:\\src"), nullptr); // no Computer to search from
    Show(tree);
    // Its top items are selection roots.
    Click(tree, tree.topLevelItem(0));
    // Index 3 is c.txt, after a, Empty and b.doc.
    Click(tree, tree.topLevelItem(3));
    ASSERT_TRUE(tree.SaveToXml(u"E:\\sel.xml"));
    // A folder's path keeps its closing backslash and a file's has none. Both items are checked in
    // full, so the elements are empty.
    EXPECT_EQ(testkit::read_file(e + "/sel.xml"),
              uitest::list_file(u"<r p=\"C:\\src\\a\\\"></r><r p=\"C:\\src\\c.txt\"></r>"));
}

TEST_F(ShellTree, TheFilterListsFoldersAndOnlyItsFiles) {
    Tree tree;
    ASSERT_TRUE(tree.InitTree(TRUE, u".doc."));
    tree.DisplayTree(nullptr);
    QTreeWidgetItem* src = tree.SearchTree(u"C:\\src\\");
    ASSERT_NE(src, nullptr);
    tree.Expand(src);
    // The filter ignores case, so D.DOC stays, and it does not apply to folders.
    EXPECT_EQ(uitest::child_texts(src),
              (QStringList{"a", "Empty", "b.doc", "D.DOC"})); // not the link flink.doc
    EXPECT_EQ(uitest::child_texts(tree.invisibleRootItem()), (QStringList{"Computer", "Network"}));
}

TEST_F(ShellTree, WritesTheBackupListByteForByte) {
    Tree tree;
    ASSERT_TRUE(tree.InitTree(TRUE, u""));
    tree.DisplayTree(nullptr);
    Show(tree);
    QTreeWidgetItem* computer = tree.DrivesItem();
    QTreeWidgetItem* drive = computer->child(0);
    std::string file = e + "/sel.xml";

    Click(tree, computer); // refused: a virtual folder is only marked through its contents
    EXPECT_EQ(tree.GetState(computer), 1u);
    Click(tree, drive);
    // States are 1 unchecked, 2 partly and 3 checked; marking one drive of several makes Computer
    // partly checked.
    EXPECT_EQ(tree.GetState(drive), 3u);
    EXPECT_EQ(tree.GetState(computer), 2u);
    ASSERT_TRUE(tree.SaveToXml(u"E:\\sel.xml"));
    EXPECT_EQ(testkit::read_file(file), uitest::list_file(u"<r p=\"C:\\\"></r>"));
    Click(tree, computer); // a partly checked virtual folder may be unchecked
    // Clearing Computer passes down to the drive, so the list saved next has no elements.
    EXPECT_EQ(tree.GetState(drive), 1u);
    ASSERT_TRUE(tree.SaveToXml(u"E:\\sel.xml"));
    EXPECT_EQ(testkit::read_file(file), uitest::list_file(u""));

    // SearchTree opens the way to each item, which loads it before the click.
    Click(tree, tree.SearchTree(u"C:\\WINDOWS"));
    Click(tree, tree.SearchTree(u"c:\\boot.ini"));
    Click(tree, Top(tree, "note.txt"));
    ASSERT_TRUE(tree.SaveToXml(u"E:\\sel.xml"));
    // C: is partly checked, so its marked children stand inside its element, folders first and
    // file names between bars. note.txt was marked under the desktop, outside Computer, and so
    // gets an element with its full path.
    EXPECT_EQ(testkit::read_file(file),
              uitest::list_file(u"<r p=\"C:\\\"><d n=\"Windows\"></d>|boot.ini|</r><r "
                                u"p=\"C:\\Users\\me\\Desktop\\note.txt\"></r>"));

    QImage img = tree.grab().toImage();
    if (const char* shots = getenv("QOR_UI_SHOTS")) img.save(QString(shots) + "/shelltree.png");
    // The rectangle is relative to the viewport while the picture covers the whole widget, hence
    // the shift by the viewport's position.
    QRect box = tree.StateImageRect(drive).translated(tree.viewport()->pos());
    // The drive is in state 2, and its state image has the same index.
    QImage want = tree.StateImages().image(2);
    int diff = 0;
    for (int y = 0; y < 15; y++)
        for (int x = 0; x < 15; x++) diff += img.pixel(box.left() + x, box.top() + y) != want.pixel(x, y);
    EXPECT_EQ(diff, 0);
}

TEST_F(ShellTree, ASavedSelectionIsWhatTheBackupHolds) {
    Tree tree;
    ASSERT_TRUE(tree.InitTree(TRUE, u""));
    tree.DisplayTree(nullptr);
    Show(tree);
    QTreeWidgetItem* src = tree.SearchTree(u"C:\\src");
    tree.Expand(src);
    // src is already filled, so this click marks its loaded children as well, and the next two
    // clicks take b.doc and Empty out again.
    Click(tree, src); // then some of it off again: a partly checked folder
    Click(tree, tree.SearchTree(u"C:\\src\\b.doc"));
    Click(tree, tree.SearchTree(u"C:\\src\\Empty"));
    // The search opens src but not a itself, so a is still unread at this point.
    QTreeWidgetItem* a = tree.SearchTree(u"C:\\src\\a");
    tree.Expand(a); // filled after the check: its children come checked
    EXPECT_EQ(tree.GetState(a->child(0)), 3u);
    Click(tree, tree.SearchTree(u"C:\\boot.ini"));
    ASSERT_TRUE(tree.SaveToXml(u"E:\\sel.xml"));

    // The saved list is handed to the backup program, which proves that the real reader takes it
    // as meant.
    auto backup = uitest::filebak_driver(
        {"backup", "--folder", "D:\\", "--name", "sel", "--list", "E:\\sel.xml", "--quiet"});
    ASSERT_EQ(backup.code, 0) << backup.out;
    auto list = uitest::filebak_driver({"list", "--archive", "D:\\sel0.vyx", "--recursive"});
    ASSERT_EQ(list.code, 0) << list.out;
    std::set<std::string> got;
    for (const QString& line : QString::fromStdString(list.out).split('\n', Qt::SkipEmptyParts)) {
        QStringList fields = line.split(' ');
        // Entry lines start with D or F and carry the path from the fifth field on. Taking the
        // rest of the line from there keeps names with spaces whole.
        if (fields.size() >= 5 && (fields[0] == "D" || fields[0] == "F"))
            got.insert(line.section(' ', 4).toStdString());
    }
    const std::set<std::string> want = {"C:\\",
                                        "C:\\boot.ini",
                                        "C:\\src\\",
                                        "C:\\src\\a\\",
                                        "C:\\src\\a\\one.txt",
                                        "C:\\src\\a\\sub\\",
                                        "C:\\src\\a\\sub\\two.txt",
                                        "C:\\src\\c.txt",
                                        "C:\\src\\D.DOC"};
    // Sets are compared, so the order in which the archive lists its entries does not matter.
    EXPECT_EQ(got, want) << list.out;
}

} // namespace
