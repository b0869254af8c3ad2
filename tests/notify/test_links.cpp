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
    ctx.destination = {{dk::name, "Dest"},
                       {dk::QFDestType, type},
                       {dk::hostField, "files.example.org"},
                       {dk::userField, "jo"},
                       {dk::pathField, "share/in"}};
    ctx.ftpURLEsc = url;
    ctx.finalName = "Big Report.pdf";
    ctx.ftpFlag = type != kLocalDisk;
    return ctx;
}

} // namespace

class TestLinks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ftpFamily()
    {
        DeliveryContext ftp = delivery(kFtpServer, "ftp://jo:p%40ss@files.example."
                                                   "org:21/share%2Fin");
        ftp.dateFolderPath = "2026/12/06";
        QCOMPARE(composeDownloadURL(ftp), "ftp://jo:p%40ss@files.example.org:21/share/in/2026/12/"
                                          "06/Big%20Report.pdf");
        QCOMPARE(composeFolderURL(ftp), "ftp://jo:p%40ss@files.example.org:21/share/in/2026/12/06");
        // A log-on holding "@", ":", "/" or "%" stays escaped as user info, so
        // the links still read back as that log-on and host.
        const QString user = "me@home", password = "p:w/@%1 ä";
        const std::pair<QString, QString> types[] = {
            {kFtpServer, "ftp"}, {"SFTP Server", "ssh"}, {"SMB Server", "smb"}};
        for (const auto &[type, scheme] : types) {
            const DeliveryContext odd =
                delivery(type, scheme + "://" + addMissingPercentEscapes(user) + ':' +
                                   addMissingPercentEscapes(password) + "@h:21/in");
            for (const QUrl &link : {QUrl(composeDownloadURL(odd)), QUrl(composeFolderURL(odd))}) {
                QVERIFY2(link.isValid() && link.host() == "h", qPrintable(link.toString()));
                QCOMPARE(link.userName() + ' ' + link.password(), user + ' ' + password);
            }
        }

        // The path "//" (the server's root) gives "///" in the URL, which is
        // dropped.
        DeliveryContext ftps = delivery("FTPS (FTP-SSL)", "ftps://jo:pw@h:21///");
        ftps.finalName = "a&b?.zip";
        QCOMPARE(composeDownloadURL(ftps), "ftps://jo:pw@h:21/a%26b%3F.zip");

        DeliveryContext sftp = delivery("SFTP Server", "ssh://jo:pw@h:22/up%20load");
        QCOMPARE(composeDownloadURL(sftp), "sftp://jo:pw@h:22/up%20load/Big%20Report.pdf");
        QCOMPARE(composeFolderURL(sftp), "sftp://jo:pw@h:22/up%20load");

        // No type stored: a transfer is taken as an FTP server.
        DeliveryContext untyped = delivery(kFtpServer, "ftp://u:p@h:21/x");
        untyped.destination.remove(dk::QFDestType);
        QCOMPARE(composeDownloadURL(untyped), "ftp://u:p@h:21/x/Big%20Report.pdf");
    }

    void ftpWebAddress()
    {
        DeliveryContext ctx = delivery(kFtpServer, "ftp://u:p@h:21/x");
        ctx.destination.insert(ndk::QFUseHTTP, 1);
        ctx.destination.insert(ndk::QFHttpUrl, "http://www.example.org/files");
        QCOMPARE(composeDownloadURL(ctx), "http://www.example.org/files/Big%20Report.pdf");
        ctx.dateFolderPath = "2026/12/06";
        ctx.destination.insert(ndk::QFHttpUrl, "http://www.example.org/files/");
        QCOMPARE(composeDownloadURL(ctx),
                 "http://www.example.org/files/2026/12/06/Big%20Report.pdf");
        // The folder link ignores the web address.
        QCOMPARE(composeFolderURL(ctx), "ftp://u:p@h:21/x/2026/12/06");
        ctx.destination.insert(ndk::QFHttpUrl, QString());
        QCOMPARE(composeDownloadURL(ctx), QString());
    }

    void shares()
    {
        DeliveryContext smb = delivery("SMB Server", "smb://jo:pw@nas:445/Team%20Share%2Fin");
        smb.dateFolderPath = "2026";
        QCOMPARE(composeDownloadURL(smb),
                 "smb://jo:pw@nas:445/Team%20Share/in/2026/Big%20Report.pdf");
        QCOMPARE(composeFolderURL(smb), "smb://jo:pw@nas:445/Team%20Share/in/2026");

        DeliveryContext afp = delivery("AFP Server", "afp://jo:pw@mac:548/Public");
        QCOMPARE(composeDownloadURL(afp), "afp://jo:pw@mac:548/Public/Big%20Report.pdf");
    }

    void webTypes()
    {
        const QString login = "\n\n(login will be required)";
        for (const char *type : {"WebDAV Server", "Amazon S3", "Secure WebDAV Server"}) {
            const QString scheme = QString(type).startsWith("Secure") ? "https" : "http";
            const DeliveryContext ctx = delivery(type, scheme + "://u:p@h:80/x");
            QCOMPARE(composeDownloadURL(ctx), scheme + "://files.example.org" + login);
            QCOMPARE(composeFolderURL(ctx), scheme + "://files.example.org" + login);
        }
        const DeliveryContext google = delivery("Google Storage", "https://u:p@b.h");
        QCOMPARE(composeDownloadURL(google) + composeFolderURL(google), QString());

        DeliveryContext mobile = delivery("MobileMe (iDisk)", QString());
        QCOMPARE(composeDownloadURL(mobile), QString());
        QVERIFY(composeFolderURL(mobile).endsWith("/jo" + login));
    }

    void localDisk()
    {
        DeliveryContext ctx = delivery(kLocalDisk, "file://localhost/srv/x");
        ctx.finalLocalFolder = "/srv/Big Report.pdf files/2026";
        QCOMPARE(composeLocalURL(ctx),
                 "file:///srv/Big%20Report.pdf%20files/2026/Big%20Report.pdf");
        QCOMPARE(composeDownloadURL(ctx), composeLocalURL(ctx));
        // The folder link is the folder, even when the folder's own name
        // holds the item's name.
        QCOMPARE(composeFolderURL(ctx), "file:///srv/Big%20Report.pdf%20files/2026/");
        ctx.finalName = "#1 \u00e9t\u00e9?.txt";
        QCOMPARE(composeLocalURL(ctx),
                 QStringLiteral(
                     "file:///srv/Big%20Report.pdf%20files/2026/%231%20%C3%A9t%C3%A9%3F.txt"));

        // No type stored and no transfer: a local disk.
        ctx.destination.remove(dk::QFDestType);
        ctx.ftpFlag = false;
        QCOMPARE(setDownloadURLInItemDict(ctx),
                 (QVariantMap{{"downloadURLForUser", composeLocalURL(ctx)}}));
    }
};

QTEST_GUILESS_MAIN(TestLinks)
#include "test_links.moc"
