#include "common/testenv.h"
#include "destinations/destination.h"
#include "notify/tokens.h"
#include "prefs/prefs.h"

using namespace pv;

namespace {

TokenEnvironment fixedEnv()
{
    // 5 March 2026, 09:07:03 in an English locale.
    return {QDateTime(QDate(2026, 3, 5), QTime(9, 7, 3)), QStringLiteral("Ada Lovelace"),
            QStringLiteral("studio-mac"), QLocale(QLocale::English, QLocale::UnitedStates)};
}

DeliveryContext remoteDelivery()
{
    DeliveryContext ctx;
    ctx.destination = {{dk::name, QStringLiteral("Printer")},
                       {dk::QFDestType, QStringLiteral("FTP Server")},
                       {dk::hostField, QStringLiteral("ftp.example.org")},
                       {dk::userField, QStringLiteral("jo")},
                       {dk::pathField, QStringLiteral("/incoming")},
                       {dk::sitePasswordField, Prefs::encryptPassword(QStringLiteral("s3cret"))}};
    ctx.finalName = QStringLiteral("report.pdf");
    ctx.ftpFlag = true;
    ctx.ftpURLEsc = QStringLiteral("ftp://jo:s3cret@ftp.example.org:21/%2Fincoming");
    return ctx;
}

} // namespace

class TestTokens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emptyTemplates()
    {
        QCOMPARE(processTokensFromString(QString(), remoteDelivery(), fixedEnv()),
                 QStringLiteral("Parcelvane Parcelvane Notification"));
        QCOMPARE(processTokensFromString(QString(), PreviewContext{}, fixedEnv()),
                 QStringLiteral("Tallowin Parcelvane Parcelvane Notification"));
    }

    void deliveryFieldsInAnyCase()
    {
        const QString out = processTokensFromString(
            QStringLiteral("<file name>|<File Name>|<DESTINATION>|<host>|<FTP HOST>|<user>|"
                           "<ftp user>|<PASSWORD>|<Unknown>|<<FILE NAME>>"),
            remoteDelivery(), fixedEnv());
        QCOMPARE(out, QStringLiteral("report.pdf|report.pdf|Printer|ftp.example.org|"
                                     "ftp.example.org|jo|jo|s3cret|<Unknown>|<report.pdf>"));
    }

    void missingKeysAreEmpty()
    {
        DeliveryContext ctx;
        ctx.ftpFlag = true;
        QCOMPARE(processTokensFromString(QStringLiteral("[<HOST>][<USER>][<PASSWORD>][<PATH>]"),
                                         ctx, fixedEnv()),
                 QStringLiteral("[][][][]"));
    }

    void passwordAndTimestampAliases()
    {
        const QString both = QStringLiteral("<PASSWORD> <FTP PASSWORD> <YYYY-MM-DD HH:MM:SS> "
                                            "<TIMESTAMP>");
        QCOMPARE(processTokensFromString(both, remoteDelivery(), fixedEnv()),
                 QStringLiteral("s3cret <FTP PASSWORD> 2026-03-05 09:07:03 <TIMESTAMP>"));
        QCOMPARE(processTokensFromString(QStringLiteral("<ftp password> <timestamp>"),
                                         remoteDelivery(), fixedEnv()),
                 QStringLiteral("s3cret 2026-03-05 09:07:03"));

        // The preview fills both password tokens but keeps the timestamp rule.
        PreviewContext preview{remoteDelivery().destination, QStringLiteral("shown")};
        QCOMPARE(processTokensFromString(both, preview, fixedEnv()),
                 QStringLiteral("shown shown 2026-03-05 09:07:03 <TIMESTAMP>"));
    }

    void dateAndNameTokens()
    {
        const QString text = QStringLiteral(
            "<MM>/<DD>/<YYYY> <TIME [24H]> <TIME [12H]> <USER NAME> on <COMPUTER NAME>");
        const QString expected =
            QStringLiteral("3/5/2026 9:07:03 9:07:03 AM Ada Lovelace on studio-mac");
        QCOMPARE(processTokensFromString(text, remoteDelivery(), fixedEnv()), expected);
        QCOMPARE(processTokensFromString(text, PreviewContext{}, fixedEnv()), expected);

        TokenEnvironment evening = fixedEnv();
        evening.now = QDateTime(QDate(2026, 12, 31), QTime(0, 5, 9));
        QCOMPARE(processTokensFromString(QStringLiteral("<TIME [24H]>|<TIME [12H]>"),
                                         remoteDelivery(), evening),
                 QStringLiteral("0:05:09|12:05:09 AM"));
    }

    void folderPath()
    {
        DeliveryContext remote = remoteDelivery();
        QCOMPARE(processTokensFromString(QStringLiteral("<FOLDER PATH>"), remote, fixedEnv()),
                 QStringLiteral("/incoming"));
        remote.dateFolderPath = QStringLiteral("2026/03/05");
        QCOMPARE(
            processTokensFromString(QStringLiteral("<FOLDER PATH> <path>"), remote, fixedEnv()),
            QStringLiteral("/incoming/2026/03/05 /incoming/2026/03/05"));

        DeliveryContext local = remoteDelivery();
        local.ftpFlag = false;
        local.destination.insert(dk::QFDestType, kLocalDisk);
        local.finalLocalFolder = QStringLiteral("/srv/out/2026/03/05");
        QCOMPARE(processTokensFromString(QStringLiteral("<FOLDER PATH>"), local, fixedEnv()),
                 QStringLiteral("/srv/out/2026/03/05"));

        // The preview shows the stored path and leaves the item's tokens.
        PreviewContext preview{remote.destination, QString()};
        QCOMPARE(processTokensFromString(QStringLiteral("<PATH> <FILE NAME> <ITEM DOWNLOAD LINK> "
                                                        "<LINK TO ITEM'S ENCLOSING FOLDER>"),
                                         preview, fixedEnv()),
                 QStringLiteral("/incoming <FILE NAME> <ITEM DOWNLOAD LINK> "
                                "<LINK TO ITEM'S ENCLOSING FOLDER>"));
    }

    void linkTokens()
    {
        DeliveryContext ctx = remoteDelivery();
        QCOMPARE(processTokensFromString(QStringLiteral("<ITEM DOWNLOAD LINK>\n"
                                                        "<LINK TO ITEM'S ENCLOSING FOLDER>"),
                                         ctx, fixedEnv()),
                 QStringLiteral("ftp://jo:s3cret@ftp.example.org:21//incoming/report.pdf\n"
                                "ftp://jo:s3cret@ftp.example.org:21//incoming"));
        ctx.attachOnly = true;
        const QString na = QStringLiteral("n/a, please find the file attached to this message");
        QCOMPARE(processTokensFromString(QStringLiteral("<item download link>|"
                                                        "<LINK TO ITEM'S ENCLOSING FOLDER>"),
                                         ctx, fixedEnv()),
                 na + QLatin1Char('|') + na);
    }

    // A value brought in by one token is never read as another token: names
    // and fields chosen by whoever drops a file must not pull secrets in.
    void insertedValuesAreLiteral()
    {
        DeliveryContext ctx = remoteDelivery();
        ctx.finalName = QStringLiteral("<PASSWORD>.pdf");
        ctx.destination.insert(dk::name, QStringLiteral("<USER> <FTP PASSWORD>"));
        ctx.destination.insert(dk::userField, QStringLiteral("<HOST>"));
        const QString out = processTokensFromString(
            QStringLiteral("File <FILE NAME> for <DESTINATION> by <FTP USER>"), ctx, fixedEnv());
        QCOMPARE(out, QStringLiteral("File <PASSWORD>.pdf for <USER> <FTP PASSWORD> by <HOST>"));
        QVERIFY(!out.contains(QLatin1String("s3cret")));

        // A link whose name holds a token stays literal too.
        ctx.finalName = QStringLiteral("<TIMESTAMP>");
        ctx.ftpURLEsc = QStringLiteral("ftp://jo:pw@h:21/x");
        QCOMPARE(processTokensFromString(QStringLiteral("<ITEM DOWNLOAD LINK>"), ctx, fixedEnv()),
                 QStringLiteral("ftp://jo:pw@h:21/x/%3CTIMESTAMP%3E"));

        PreviewContext preview{ctx.destination, QStringLiteral("<DESTINATION>")};
        QCOMPARE(processTokensFromString(QStringLiteral("<PASSWORD>|<USER>"), preview, fixedEnv()),
                 QStringLiteral("<DESTINATION>|<HOST>"));
    }
};

QTEST_GUILESS_MAIN(TestTokens)
#include "test_tokens.moc"
