// The resources the window draws on besides its templates: the arming menus with
// their exact texts, the About entry's string and the application icon.
#include <QtTest>

#include "resources/resources.h"

// QFETCH and addColumn pass their values through Qt's metatype system, which does not know
// std::string by itself. The std::vector<std::string> column needs no line of its own, since Qt
// derives containers from a declared element type.
Q_DECLARE_METATYPE(std::string)

namespace {

// Spells out runs of blanks as a number, so an expected text can be checked by reading it. The
// count must not be negative: the cast to size_t would turn it into a huge length.
std::string Blanks(int count)
{
    return std::string(static_cast<size_t>(count), ' ');
}

} // namespace

class ResourcesTest : public QObject {
    Q_OBJECT

private slots:
    void menus_data();
    void menus();
    void aboutEntryAndIcon();
};

void ResourcesTest::menus_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<std::string>("title");
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<std::vector<std::string>>("texts");

    QTest::newRow("129 arming, in menu order")
        << 129 << std::string("111") << QList<int>{32772, 32776, 32775, 32778, 32780}
        << std::vector<std::string>{"分区布防", "周界布防", "强制布防", "强制周界布防", "防区布防"};
    QTest::newRow("130 disarming") << 130 << std::string("2") << QList<int>{32781, 32782}
                                   << std::vector<std::string>{"分区撤防", "防区撤防"};
    // The padding is part of the text under test: the third entry is five blanks, a tab and nine
    // more blanks before its 3, and a changed blank fails the row.
    QTest::newRow("131 numbered, blanks and tabs kept")
        << 131 << std::string("3") << QList<int>{32783, 32784, 32785, 32786, 32787}
        << std::vector<std::string>{"布防" + Blanks(17) + "1", "周界布防\t" + Blanks(9) + "2",
                                    "撤防" + Blanks(5) + "\t" + Blanks(9) + "3", "强制布防\t" + Blanks(9) + "4",
                                    "强制周界布防" + Blanks(12) + "5"};
}

void ResourcesTest::menus()
{
    QFETCH(int, id);
    QFETCH(std::string, title);
    QFETCH(QList<int>, commands);
    QFETCH(std::vector<std::string>, texts);

    // The lookup gives a pointer, so the check for null has to come before the title and items are
    // read.
    const movra::MenuTemplate *menu = movra::FindMenuTemplate(id);
    QVERIFY(menu);
    QCOMPARE(std::string(menu->popupTitle), title);
    // Both lists are gathered in menu order and compared whole, so a missing, extra or swapped
    // entry fails, not just a wrong one.
    QList<int> foundCommands;
    std::vector<std::string> foundTexts;
    for (const movra::MenuItemTemplate &item : menu->items) {
        foundCommands << item.command;
        foundTexts.emplace_back(item.text);
    }
    QCOMPARE(foundCommands, commands);
    QCOMPARE(foundTexts, texts);
}

void ResourcesTest::aboutEntryAndIcon()
{
    QCOMPARE(std::string(movra::LoadResourceString(IDS_ABOUTBOX)), std::string("关于 MovraClientDemo(&A)..."));
    // An id without a string gives an empty text, not an error.
    QCOMPARE(std::string(movra::LoadResourceString(999)), std::string());

    const QIcon icon = movra::LoadResourceIcon(IDR_MAINFRAME);
    for (int side : {16, 32, 48})
        QVERIFY(icon.availableSizes().contains(QSize(side, side)));
    // An unknown id gives a null icon, which also shows that the sizes found above belong to the
    // real one.
    QVERIFY(movra::LoadResourceIcon(999).isNull());
}

QTEST_MAIN(ResourcesTest)
#include "resources_test.moc"
