// The restore tree over a backup made by the driver: what it shows, its paths and icons, the list it
// writes, and a restore driven by that list.
#include "QorRestoreTree.h"
#include "QorShell.h"
#include "uitest.h"
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/wait.h>
#include <testkit/testkit.h>

namespace fs = std::filesystem;

namespace {

// Lifts the protected GetItemType into public reach so the tests can call it directly.
class Tree : public CRestoreTree {
public:
    using CRestoreTree::GetItemType;
};

// Gives nullptr for a null item as well as for a missing name, so lookups can be chained and the
// failure shows at the caller's own check.
QTreeWidgetItem* Child(QTreeWidgetItem* item, const QString& text) {
    for (int i = 0; item && i < item->childCount(); i++)
        if (item->child(i)->text(0) == text) return item->child(i);
    return nullptr;
}

// Each test gets a fresh virtual computer and a real backup made by the command-line driver. The
// tree is therefore checked against an actual backup file, D:\docs0.vyx, not against a hand-built
// model.
class RestoreTree : public ::testing::Test {
protected:
    void SetUp() override {
        c = pc.add_drive('C', "fixed", true);
        d = pc.add_drive('D');
        e = pc.add_drive('E');
        pc.install();
        for (const char* dir : {"src/a/sub", "src/Empty", "src/gone"}) fs::create_directories(c + "/" + dir);
        for (const char* file : {"src/a/one.txt", "src/a/sub/two.txt", "src/c.txt", "src/gone/x.bin"})
            testkit::write_file(c + "/" + file, std::string("data of ") + file);
        auto backup = uitest::filebak_driver(
            {"backup", "--folder", "D:\\", "--name", "docs", "--select", "C:\\src\\", "--quiet"});
        ASSERT_EQ(backup.code, 0) << backup.out;
        // This must come after the backup: the folder is then in the backup but not on the disk,
        // which is the case the folder icon checks need.
        fs::remove_all(c + "/src/gone"); // a folder no longer on this computer
    }
    void Show(CRestoreTree& tree) {
        tree.resize(400, 500);
        tree.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    }
    // Clicks the check box as a user would. The ancestors are expanded and the item scrolled into
    // view first, because the click goes to a position in the viewport. Show must have run before.
    void Click(CRestoreTree& tree, QTreeWidgetItem* item) {
        ASSERT_NE(item, nullptr);
        for (auto* p = item->parent(); p; p = p->parent()) p->setExpanded(true);
        tree.scrollToItem(item);
        QRect r = tree.StateImageRect(item);
        ASSERT_FALSE(r.isEmpty()) << item->text(0).toStdString();
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, r.center());
    }
    testkit::VirtualPC pc;
    std::string c, d, e;
};

TEST_F(RestoreTree, ShowsTheBackupFolderByFolder) {
    Tree tree;
    ASSERT_TRUE(tree.InitTree(TRUE));
    tree.DisplayTree(u"D:\\docs0.vyx");
    EXPECT_EQ(tree.GetBakFile().str(), u"D:\\docs0.vyx");
    ASSERT_EQ(uitest::child_texts(tree.invisibleRootItem()), QStringList{"C:"});
    QTreeWidgetItem* root = tree.topLevelItem(0);
    EXPECT_TRUE(root->isExpanded());
    EXPECT_EQ(tree.currentItem(), root);
    // State 1 is unchecked, 2 partly checked and 3 checked, as the clicks in the later tests show.
    EXPECT_EQ(tree.GetState(root), 1u);
    QTreeWidgetItem* src = Child(root, "src");
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->childCount(), 0); // filled when first expanded
    tree.Expand(src);
    // As the backup lists them: names in one ignore-case order, folders and files mixed.
    EXPECT_EQ(uitest::child_texts(src), (QStringList{"a", "c.txt", "Empty", "gone"}));
    // Expanding again, by the method or by the widget's own signal, must not fill the folder
    // twice; the count stays 4 rather than growing to 8.
    tree.Expand(src);
    src->setExpanded(false);
    src->setExpanded(true);
    EXPECT_EQ(src->childCount(), 4);

    CString path;
    EXPECT_EQ(tree.GetFullPath(Child(src, "a"), path), 3u);
    EXPECT_EQ(path.str(), u"C:\\src\\a\\");
    EXPECT_EQ(tree.GetFullPath(Child(src, "c.txt"), path), 2u);
    EXPECT_EQ(path.str(), u"C:\\src\\c.txt"); // a file's path names the file
    EXPECT_EQ(tree.GetFullPath(nullptr, path), 0u);
    CString name;
    EXPECT_EQ(tree.GetItemType(root, name), 3u);
    EXPECT_EQ(name.str(), u"C:");
    EXPECT_EQ(Child(src, "a")->data(0, CRestoreTree::kDataRole).toInt(), 0x10);
    EXPECT_EQ(Child(src, "c.txt")->data(0, CRestoreTree::kDataRole).toInt(), 0);

    // Icons: the drive's own; a folder missing here: the closed and open folder icons; a file by name.
    EXPECT_EQ(root->data(0, CRestoreTree::kImageRole).toInt(), QOR_ICON_DRIVE);
    QTreeWidgetItem* gone = Child(src, "gone");
    EXPECT_EQ(gone->data(0, CRestoreTree::kImageRole).toInt(), tree.ClosedIcon());
    EXPECT_EQ(gone->data(0, CRestoreTree::kSelImageRole).toInt(), tree.OpenIcon());
    EXPECT_EQ(tree.ClosedIcon(), QOR_ICON_FOLDER);
    // c.txt still exists on this computer, unlike gone, and it gets the plain file icon.
    EXPECT_EQ(Child(src, "c.txt")->data(0, CRestoreTree::kImageRole).toInt(), QOR_ICON_FILE);

    // An empty folder loses its expand button when expanded.
    QTreeWidgetItem* empty = Child(src, "Empty");
    // A folder that has not been filled shows the button whether or not it has children, since its
    // contents are not yet known.
    EXPECT_EQ(empty->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    tree.Expand(empty);
    EXPECT_EQ(empty->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);

    tagQORFINDDATA fd;
    ASSERT_TRUE(tree.GetFileInfo(u"C:\\src\\c.txt", &fd));
    EXPECT_EQ(fd.name.str(), u"c.txt");
    EXPECT_EQ(fd.size, std::string("data of src/c.txt").size());
    // A path ending in a backslash asks about the folder's contents, so the answer is the first
    // name in the backup's order, here "a", and not "src" itself.
    ASSERT_TRUE(tree.GetFileInfo(u"C:\\src\\", &fd)); // a folder: its first entry
    EXPECT_EQ(fd.name.str(), u"a");
    tree.CloseFind();
    // The lookup reads through the open find handle, so the same path that worked above fails once
    // the handle is closed.
    EXPECT_FALSE(tree.GetFileInfo(u"C:\\src\\c.txt", &fd));
}

TEST_F(RestoreTree, TheSameBackupAgainAndBackupsThatDoNotOpen) {
    Tree tree;
    ASSERT_TRUE(tree.InitTree(TRUE));
    Show(tree);
    tree.DisplayTree(u"D:\\docs0.vyx");
    QTreeWidgetItem* root = tree.topLevelItem(0);
    QTreeWidgetItem* src = Child(root, "src");
    Click(tree, src);
    tree.DisplayTree(u"d:\\DOCS0.VYX"); // the same in other case: nothing changes, marks included
    // The same item pointer proves that the tree was not rebuilt; comparing texts alone would miss
    // a rebuild that lost the marks.
    EXPECT_EQ(tree.topLevelItem(0), root);
    EXPECT_EQ(tree.GetState(src), 3u);
    // src is the only child of the root, so checking it makes the root fully checked and not
    // partly checked.
    EXPECT_EQ(tree.GetState(root), 3u);

    // A file that exists but is no backup, next to a name that does not exist at all: both must
    // leave the tree empty and the backup name cleared.
    testkit::write_file(d + "/junk.vyx", std::string(4096, 'j'));
    for (const char16_t* bad : {u"D:\\none.vyx", u"D:\\junk.vyx"}) {
        tree.DisplayTree(bad);
        EXPECT_EQ(tree.topLevelItemCount(), 0);
        EXPECT_TRUE(tree.GetBakFile().IsEmpty());
    }
    // A backup that did not open then shows once it is there.
    tree.DisplayTree(u"D:\\later0.vyx");
    // The failed path must not be remembered as the backup on show, or the second call with the
    // same path would be taken for a repeat and change nothing.
    EXPECT_EQ(tree.topLevelItemCount(), 0);
    auto backup = uitest::filebak_driver(
        {"backup", "--folder", "D:\\", "--name", "later", "--select", "C:\\src\\c.txt", "--quiet"});
    ASSERT_EQ(backup.code, 0) << backup.out;
    tree.DisplayTree(u"D:\\later0.vyx");
    ASSERT_EQ(tree.topLevelItemCount(), 1);
    EXPECT_EQ(uitest::child_texts(tree.topLevelItem(0)), QStringList{"src"});
}

// Covers the way from clicks to restored files: the tree writes the list, its exact bytes are
// compared, and then the driver restores with that list.
TEST_F(RestoreTree, WritesTheListAndAPartialRestoreGivesExactlyThoseFiles) {
    Tree tree;
    ASSERT_TRUE(tree.InitTree(TRUE));
    Show(tree);
    tree.DisplayTree(u"D:\\docs0.vyx");
    QTreeWidgetItem* root = tree.topLevelItem(0);
    Click(tree, root);
    // A fully checked drive is written as one empty element, which stands for everything below it;
    // the unfilled folders need not be read.
    ASSERT_TRUE(tree.SaveToXml(u"E:\\sel.xml"));
    EXPECT_EQ(testkit::read_file(e + "/sel.xml"),
              uitest::utf16_bytes(u"\xFEFF<QorFile><d n=\"C:\"></d></QorFile>"));
    // The second click clears the drive again, so that the next selection starts from nothing.
    Click(tree, root);

    QTreeWidgetItem* src = Child(root, "src");
    tree.Expand(src);
    QTreeWidgetItem* a = Child(src, "a");
    Click(tree, a);
    tree.Expand(a); // filled after the check: the children come checked
    QTreeWidgetItem* sub = Child(a, "sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(tree.GetState(sub), 3u);
    // With one.txt off and sub still on, a drops from checked to partly checked.
    Click(tree, Child(a, "one.txt")); // off again: a is partly checked
    Click(tree, Child(src, "c.txt"));
    // a is partly checked, c.txt is checked, and Empty and gone are unchecked, so src is partly
    // checked.
    EXPECT_EQ(tree.GetState(src), 2u);
    ASSERT_TRUE(tree.SaveToXml(u"E:\\sel.xml"));
    // sub is whole and therefore an empty element. The checked file c.txt stands between bars
    // after the folder elements of src, and the unchecked one.txt is simply absent.
    EXPECT_EQ(testkit::read_file(e + "/sel.xml"),
              uitest::utf16_bytes(u"\xFEFF<QorFile><d n=\"C:\"><d n=\"src\"><d n=\"a\"><d "
                                  u"n=\"sub\"></d></d>|c.txt|</d></d></QorFile>"));
    QImage img = tree.grab().toImage();
    // The picture is saved only when the environment variable names a folder; no check depends on
    // it.
    if (const char* shots = getenv("QOR_UI_SHOTS")) img.save(QString(shots) + "/restoretree.png");

    fs::create_directories(e + "/out");
    auto restore = uitest::filebak_driver({"restore", "--folder", "D:\\", "--volume", "docs0.vyx", "--list",
                                           "E:\\sel.xml", "--dest", "E:\\out", "--quiet"});
    ASSERT_EQ(restore.code, 0) << restore.out;
    std::map<std::string, std::string> files;
    // Folders are left out, so only the restored files and their contents are compared.
    for (auto& [rel, bytes] : testkit::tree(e + "/out"))
        if (!fs::is_directory(e + "/out/" + rel)) files[rel] = bytes;
    const std::map<std::string, std::string> want = {
        {"[Drive C]/src/a/sub/two.txt", "data of src/a/sub/two.txt"},
        {"[Drive C]/src/c.txt", "data of src/c.txt"},
    };
    // Comparing the whole map also catches extra files: one.txt or x.bin turning up in the output
    // would fail here.
    EXPECT_EQ(files, want);
}

} // namespace
