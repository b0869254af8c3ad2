#include "common/notifyfixtures.h"
#include "destinations/destination.h"
#include "notify/tokens.h"

#include <QtTest>

using namespace pv;

namespace {

TokenEnvironment fixedEnv()
{
    // 5 March 2026, 09:07:03 in an English locale.
    return {QDateTime(QDate(2026, 3, 5), QTime(9, 7, 3)), "Ada Lovelace", "studio-mac",
            QLocale(QLocale::English, QLocale::UnitedStates)};
}

DeliveryContext remoteDelivery()
{
    return pvtest::ftpDelivery("ftp://jo:s3cret@ftp.example.org:21/%2Fincoming");
}

} // namespace

class TestTokens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void delivery_data()
    {
        QTest::addColumn<QString>("text");
        // remote, dated, local, attached, empty, evening; hostile: names and fields that hold
        // tokens; preview: the hostile fields and the password "<DESTINATION>" in the preview.
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char *context, const char *text, const char *expected) {
            QTest::newRow(text) << QString(text) << QString(context) << QString(expected);
        };
        row("remote", "", "Parcelvane Parcelvane Notification");
        row("remote", "<file name>|<DESTINATION>|<host>|<FTP HOST>|<ftp user>|<PASSWORD>|<Unknown>",
            "report.pdf|Printer|ftp.example.org|ftp.example.org|jo|s3cret|<Unknown>");
        row("remote", "<<FILE NAME>>", "<report.pdf>");
        row("empty", "[<HOST>][<USER>][<PASSWORD>][<PATH>]", "[][][][]");
        // Of each pair of aliases only one is known.
        row("remote", "<PASSWORD> <FTP PASSWORD> <YYYY-MM-DD HH:MM:SS> <TIMESTAMP>",
            "s3cret <FTP PASSWORD> 2026-03-05 09:07:03 <TIMESTAMP>");
        row("remote", "<MM>/<DD>/<YYYY> <TIME [24H]> <TIME [12H]> <USER NAME> on <COMPUTER NAME>",
            "3/5/2026 9:07:03 9:07:03 AM Ada Lovelace on studio-mac");
        row("evening", "<TIME [24H]>|<TIME [12H]>", "0:05:09|12:05:09 AM");
        row("dated", "<FOLDER PATH> <path>", "/incoming/2026/03/05 /incoming/2026/03/05");
        row("local", "<FOLDER PATH>", "/srv/out/2026/03/05");
        row("remote", "<ITEM DOWNLOAD LINK>\n<LINK TO ITEM'S ENCLOSING FOLDER>",
            "ftp://jo:s3cret@ftp.example.org:21//incoming/report.pdf\n"
            "ftp://jo:s3cret@ftp.example.org:21//incoming");
        row("attached", "<item download link>|<LINK TO ITEM'S ENCLOSING FOLDER>",
            "n/a, please find the file attached to this message|n/a, please find the file "
            "attached to this message");
        // A value brought in by one token is never read as another token: names and fields
        // chosen by whoever drops a file must not pull secrets in; nor must a link.
        row("hostile", "File <FILE NAME> for <DESTINATION> by <FTP USER>",
            "File <PASSWORD>.pdf for <USER> <FTP PASSWORD> by <HOST>");
        row("hostile", "<ITEM DOWNLOAD LINK>",
            "ftp://jo:s3cret@ftp.example.org:21//incoming/%3CPASSWORD%3E.pdf");
        // The preview fills both password tokens, keeps the timestamp rule, shows the stored
        // path and leaves the item's own tokens.
        row("preview", "", "Tallowin Parcelvane Parcelvane Notification");
        row("preview",
            "<PASSWORD> <FTP PASSWORD> <YYYY-MM-DD HH:MM:SS> <TIMESTAMP> <PATH> <USER> "
            "<FILE NAME> <ITEM DOWNLOAD LINK>",
            "<DESTINATION> <DESTINATION> 2026-03-05 09:07:03 <TIMESTAMP> /incoming <HOST> "
            "<FILE NAME> <ITEM DOWNLOAD LINK>");
    }

    void delivery()
    {
        QFETCH(QString, text);
        QFETCH(QString, context);
        QFETCH(QString, expected);
        DeliveryContext ctx = context == "empty" ? DeliveryContext() : remoteDelivery();
        ctx.ftpFlag = context != "local";
        TokenEnvironment env = fixedEnv();
        if (context == "evening")
            env.now = QDateTime(QDate(2026, 12, 31), QTime(0, 5, 9));
        if (context == "dated")
            ctx.dateFolderPath = "2026/03/05";
        if (context == "local") {
            ctx.destination.insert(dk::QFDestType, kLocalDisk);
            ctx.finalLocalFolder = "/srv/out/2026/03/05";
        }
        ctx.attachOnly = context == "attached";
        if (context == "hostile" || context == "preview") {
            ctx.finalName = "<PASSWORD>.pdf";
            ctx.destination.insert(dk::name, "<USER> <FTP PASSWORD>");
            ctx.destination.insert(dk::userField, "<HOST>");
        }
        if (context == "preview")
            QCOMPARE(processTokensFromString(text, PreviewContext{ctx.destination, "<DESTINATION>"},
                                             env),
                     expected);
        else
            QCOMPARE(processTokensFromString(text, ctx, env), expected);
    }
};

QTEST_GUILESS_MAIN(TestTokens)
#include "test_tokens.moc"
