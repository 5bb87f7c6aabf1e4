// movra-bench-bare-dialog [--stay]: the bare baseline of the program's window. Plain Qt
// widgets and nothing of the program show what its window shows when it has just
// connected: the same 1332×670 window and caption, the same Chinese labels, fields,
// check box, drop-down list, empty event list and status line, in the same places
// and the same font (WenQuanYi Micro Hei, 9 points). Without --stay it ends as soon
// as the window has been shown, printing the CPU time it took ("cpu NS"; start-up
// baseline); with --stay it prints "shown" once shown and runs until SIGTERM (idle
// memory baseline).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_signalPair[2] = {-1, -1};

void OnTerm(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_signalPair[0], &byte, 1);
}

// Where the program's window places a control: its layout is in dialog units of 1/4
// of the font's average letter width (7 pixels) and 1/8 of its height (14 pixels).
QRect Place(int x, int y, int width, int height)
{
    const auto across = [](int units) { return (units * 7 + 2) / 4; };
    const auto down = [](int units) { return (units * 14 + 4) / 8; };
    return QRect(across(x), down(y), across(width), down(height));
}

QLabel *AddLabel(QDialog &window, const QString &text, const QRect &where)
{
    auto *label = new QLabel(text, &window);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(where);
    return label;
}

QLineEdit *AddField(QDialog &window, const QString &text, const QRect &where)
{
    auto *field = new QLineEdit(text, &window);
    field->setGeometry(where);
    return field;
}

// The window the program shows once connected to the host its benchmark names
// (127.0.0.1, port 1, timeout 100), before any message arrived.
void BuildWindow(QDialog &window)
{
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPointSize(9);
    font.setStyleHint(QFont::SansSerif);
    window.setFont(font);
    window.setWindowTitle(QStringLiteral("MovraClientDemo"));
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    window.setFixedSize(1332, 670);

    AddLabel(window, QStringLiteral("IP"), Place(8, 0, 8, 8));
    QLineEdit *address = AddField(window, QStringLiteral("127.0.0.1"), Place(23, 3, 87, 14));
    AddLabel(window, QStringLiteral(u"端口"), Place(120, 4, 15, 8));
    AddField(window, QStringLiteral("1"), Place(145, 3, 60, 14));
    AddLabel(window, QStringLiteral(u"超时"), Place(214, 4, 15, 8));
    AddField(window, QStringLiteral("100"), Place(240, 2, 55, 14));

    auto *list = new QListWidget(&window);
    list->setUniformItemSizes(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list->setGeometry(Place(7, 21, 746, 290));

    auto *prompt = new QCheckBox(QStringLiteral(u"是否显示提示"), &window);
    prompt->setChecked(true);
    prompt->setGeometry(Place(372, 4, 57, 10));

    AddLabel(window, QStringLiteral(u"输出格式"), Place(520, 5, 28, 8));
    auto *format = new QComboBox(&window);
    format->addItem(QStringLiteral(u"json格式"));
    format->addItem(QStringLiteral(u"XML格式"));
    format->setGeometry(Place(551, 3, 58, 14));
    format->resize(format->width(), format->sizeHint().height());

    // The status line: the facts on one line, an empty line of notes in red below.
    AddLabel(window, QStringLiteral(u"主机：已连接 127.0.0.1:1  |  收到消息 0 条  |  报警已转发 0 条，失败 0 条  |  最近报送：无"),
             Place(7, 315, 746, 10));
    QLabel *notes = AddLabel(window, QString(), Place(7, 327, 746, 40));
    notes->setWordWrap(true);
    QPalette palette = notes->palette();
    palette.setColor(QPalette::WindowText, QColor(0xb0, 0x10, 0x10));
    notes->setPalette(palette);

    address->setFocus(Qt::OtherFocusReason); // the first field has the focus, its cursor blinking
}
} // namespace

int main(int argc, char **argv)
{
    const bool stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    QApplication app(argc, argv);
    QDialog dialog;
    BuildWindow(dialog);
    dialog.show();
    dialog.activateWindow();

    socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPair);
    QSocketNotifier notifier(g_signalPair[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QApplication::quit);
    std::signal(SIGTERM, OnTerm);

    QTimer::singleShot(0, &app, [&] {
        if (!stay) {
            timespec cpu{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
            std::printf("cpu %lld\n", static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec);
            std::fflush(stdout);
            app.quit();
            return;
        }
        std::puts("shown");
        std::fflush(stdout);
    });
    return app.exec();
}
