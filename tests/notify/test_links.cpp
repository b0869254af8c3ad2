#include "core/urlescape.h"
#include "destinations/destination.h"
#include "notify/links.h"
#include "notify/notifykeys.h"

#include <QtTest>

using namespace pv;

namespace {

DeliveryContext delivery(const QString &type, const QString &url)
{
    DeliveryContext ctx;
    ctx.destination = {{dk::name, QStringLiteral("Dest")},
                       {dk::QFDestType, type},
                       {dk::hostField, QStringLiteral("files.example.org")},
                       {dk::userField, QStringLiteral("jo")},
                       {dk::pathField, QStringLiteral("share/in")}};
    ctx.ftpURLEsc = url;
    ctx.finalName = QStringLiteral("Big Report.pdf");
    ctx.ftpFlag = type != kLocalDisk;
    return ctx;
}

} // namespace

class TestLinks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void escaping()
    {
        // Same results as the escaping the transfer URLs are built with.
        QCOMPARE(addMissingPercentEscapes(QStringLiteral("a b@c$d:e&f;g?h/i~j%k#l\u00e9")),
                 QStringLiteral("a%20b%40c%24d%3Ae%26f%3Bg%3Fh%2Fi%7Ej%25k%23l%C3%A9"));
        QCOMPARE(
            addMissingPercentEscapesForURL(QStringLiteral("http://u:p@h/a b$&;?~+=,!*'()#\u00e9")),
            QStringLiteral("http://u:p@h/a%20b%24%26%3B%3F%7E+=,!*'()%23%C3%A9"));
    }

    void ftpFamily()
    {
        DeliveryContext ftp = delivery(kFtpServer, QStringLiteral("ftp://jo:p%40ss@files.example."
                                                                  "org:21/share%2Fin"));
        QCOMPARE(composeDownloadURL(ftp),
                 QStringLiteral("ftp://jo:p@ss@files.example.org:21/share/in/Big%20Report.pdf"));
        QCOMPARE(composeFolderURL(ftp),
                 QStringLiteral("ftp://jo:p@ss@files.example.org:21/share/in"));
        ftp.dateFolderPath = QStringLiteral("2026/12/06");
        QCOMPARE(composeDownloadURL(ftp),
                 QStringLiteral("ftp://jo:p@ss@files.example.org:21/share/in/2026/12/06/"
                                "Big%20Report.pdf"));
        QCOMPARE(composeFolderURL(ftp),
                 QStringLiteral("ftp://jo:p@ss@files.example.org:21/share/in/2026/12/06"));

        // The path "//" (the server's root) gives "///" in the URL, which is
        // dropped.
        DeliveryContext ftps =
            delivery(QStringLiteral("FTPS (FTP-SSL)"), QStringLiteral("ftps://jo:pw@h:21///"));
        ftps.finalName = QStringLiteral("a&b?.zip");
        QCOMPARE(composeDownloadURL(ftps), QStringLiteral("ftps://jo:pw@h:21/a%26b%3F.zip"));

        DeliveryContext sftp =
            delivery(QStringLiteral("SFTP Server"), QStringLiteral("ssh://jo:pw@h:22/up%20load"));
        QCOMPARE(composeDownloadURL(sftp),
                 QStringLiteral("sftp://jo:pw@h:22/up%20load/Big%20Report.pdf"));
        QCOMPARE(composeFolderURL(sftp), QStringLiteral("sftp://jo:pw@h:22/up%20load"));

        // No type stored: a transfer is taken as an FTP server.
        DeliveryContext untyped = delivery(kFtpServer, QStringLiteral("ftp://u:p@h:21/x"));
        untyped.destination.remove(dk::QFDestType);
        QCOMPARE(composeDownloadURL(untyped), QStringLiteral("ftp://u:p@h:21/x/Big%20Report.pdf"));
    }

    void ftpWebAddress()
    {
        DeliveryContext ctx = delivery(kFtpServer, QStringLiteral("ftp://u:p@h:21/x"));
        ctx.destination.insert(ndk::QFUseHTTP, 1);
        ctx.destination.insert(ndk::QFHttpUrl, QStringLiteral("http://www.example.org/files"));
        QCOMPARE(composeDownloadURL(ctx),
                 QStringLiteral("http://www.example.org/files/Big%20Report.pdf"));
        ctx.dateFolderPath = QStringLiteral("2026/12/06");
        ctx.destination.insert(ndk::QFHttpUrl, QStringLiteral("http://www.example.org/files/"));
        QCOMPARE(composeDownloadURL(ctx),
                 QStringLiteral("http://www.example.org/files/2026/12/06/Big%20Report.pdf"));
        // The folder link ignores the web address.
        QCOMPARE(composeFolderURL(ctx), QStringLiteral("ftp://u:p@h:21/x/2026/12/06"));
        ctx.destination.insert(ndk::QFHttpUrl, QString());
        QCOMPARE(composeDownloadURL(ctx), QString());
    }

    void shares()
    {
        DeliveryContext smb = delivery(QStringLiteral("SMB Server"),
                                       QStringLiteral("smb://jo:pw@nas:445/Team%20Share%2Fin"));
        smb.dateFolderPath = QStringLiteral("2026");
        QCOMPARE(composeDownloadURL(smb),
                 QStringLiteral("smb://jo:pw@nas:445/Team%20Share/in/2026/Big%20Report.pdf"));
        QCOMPARE(composeFolderURL(smb), QStringLiteral("smb://jo:pw@nas:445/Team%20Share/in/2026"));

        DeliveryContext afp =
            delivery(QStringLiteral("AFP Server"), QStringLiteral("afp://jo:pw@mac:548/Public"));
        QCOMPARE(composeDownloadURL(afp),
                 QStringLiteral("afp://jo:pw@mac:548/Public/Big%20Report.pdf"));
    }

    void webTypes()
    {
        const QString login = QStringLiteral("\n\n(login will be required)");
        for (const QString &type : {QStringLiteral("WebDAV Server"), QStringLiteral("Amazon S3")}) {
            const DeliveryContext ctx = delivery(type, QStringLiteral("http://u:p@h:80/x"));
            QCOMPARE(composeDownloadURL(ctx), QStringLiteral("http://files.example.org") + login);
            QCOMPARE(composeFolderURL(ctx), QStringLiteral("http://files.example.org") + login);
        }
        const DeliveryContext secure =
            delivery(QStringLiteral("Secure WebDAV Server"), QStringLiteral("https://u:p@h:443/x"));
        QCOMPARE(composeDownloadURL(secure), QStringLiteral("https://files.example.org") + login);
        QCOMPARE(composeFolderURL(secure), QStringLiteral("https://files.example.org") + login);

        const DeliveryContext google =
            delivery(QStringLiteral("Google Storage"), QStringLiteral("https://u:p@b.h"));
        QCOMPARE(composeDownloadURL(google), QString());
        QCOMPARE(composeFolderURL(google), QString());

        DeliveryContext mobile = delivery(QStringLiteral("MobileMe (iDisk)"), QString());
        QCOMPARE(composeDownloadURL(mobile), QString());
        QVERIFY(composeFolderURL(mobile).endsWith(QStringLiteral("/jo") + login));
        mobile.destination.insert(dk::pathField, QStringLiteral("Public/x"));
        QVERIFY(composeFolderURL(mobile).startsWith(QLatin1String("http://")));
        QVERIFY(composeFolderURL(mobile).endsWith(QLatin1String("/jo")));
    }

    void localDisk()
    {
        DeliveryContext ctx = delivery(kLocalDisk, QStringLiteral("file://localhost/srv/x"));
        ctx.finalLocalFolder = QStringLiteral("/srv/Big Report.pdf files/2026");
        QCOMPARE(composeLocalURL(ctx),
                 QStringLiteral("file:///srv/Big%20Report.pdf%20files/2026/Big%20Report.pdf"));
        QCOMPARE(composeDownloadURL(ctx), composeLocalURL(ctx));
        // The folder link is the folder, even when the folder's own name
        // holds the item's name.
        QCOMPARE(composeFolderURL(ctx),
                 QStringLiteral("file:///srv/Big%20Report.pdf%20files/2026/"));
        ctx.finalName = QStringLiteral("#1 \u00e9t\u00e9?.txt");
        QCOMPARE(composeLocalURL(ctx),
                 QStringLiteral(
                     "file:///srv/Big%20Report.pdf%20files/2026/%231%20%C3%A9t%C3%A9%3F.txt"));

        // No type stored and no transfer: a local disk.
        ctx.destination.remove(dk::QFDestType);
        ctx.ftpFlag = false;
        QCOMPARE(setDownloadURLInItemDict(ctx),
                 (QVariantMap{{QStringLiteral("downloadURLForUser"), composeLocalURL(ctx)}}));
    }
};

QTEST_GUILESS_MAIN(TestLinks)
#include "test_links.moc"
