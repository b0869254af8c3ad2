#include "app/namesandsizes.h"
#include "app/transferrun.h"
#include "app/userinterface.h"
#include "common/fixtures.h"
#include "common/testenv.h"
#include "core/fileops.h"
#include "core/sizetext.h"
#include "notify/smtpemail.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

using namespace pv;

class TestNamesAndSizes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every size and speed text (unit boundaries, and sizes beyond 32 bits that must not wrap),
    // final names and escapes.
    void texts()
    {
        const std::pair<QString, const char *> rows[] = {
            {setSizeStr(0), "1 KB"},
            {setSizeStr(1048575), "1023 KB"},
            {setSizeStr(1048576), "1.0 MB"},
            {setSizeStr(1073741824), "1.00 GB"},
            {setSizeStr(quint64(5) << 40), "5120.00 GB"},
            {setSizeStrFromK(0), "0 KB"},
            {setSizeStrFromK(1536), "1.5 MB"},
            {setSizeStrFromK(1048576), "1.00 GB"},
            {formatSize(1048576), "1024 KB"},
            {formatSize(1048577), "1.0 MB"},
            {formatSize(quint64(5) << 40), "5120.00 GB"},
            {formatSpeed(1048575), "1023 KB/sec"},
            {formatSpeed(1572864), "1.5 MB/sec"},
            {messageSizeText(1048575), "1023 KB"},
            {messageSizeText(qint64(1073741824) * 3 / 2), "1.50 GB"},
            {sendingStatusText(1, 2048), "Sending e-mail attachment - 2 KB..."},
            {sendingStatusText(2, 1048576), "Sending e-mail attachments - 1.00 MB..."},
            {composeFinalName("/h/a [1].pdf", false, false), "a (1).pdf"},
            {composeFinalName("/h/a.pdf", false, true), "a.pdf.zip"},
            {composeFinalName("/h/Folder/", true, false), "Folder.dmg"},
            {finalNameForOverwrite("Report.zip", {"Report.zip", "Report_1.zip"}), "Report_2.zip"},
            {finalNameForOverwrite("Folder", {"Folder"}), "Folder_1"},
            {finalNameForOverwrite("archive.tar.gz", {"archive.tar.gz"}), "archive.tar_1.gz"},
            {addMissingPercentEscapes("me@home"), "me%40home"},
            {addMissingPercentEscapes("/in/box"), "%2Fin%2Fbox"},
            {addMissingPercentEscapes("p:a$s&s;w?o~r d%"), "p%3Aa%24s%26s%3Bw%3Fo%7Er%20d%25"},
            {addMissingPercentEscapes("\u00e9"), "%C3%A9"},
            // A "#" in a file name must not end the path of a link.
            {addMissingPercentEscapesForURL("ftp://u@h/a b#1;x.pdf"),
             "ftp://u@h/a%20b%231%3Bx.pdf"},
            // The transfer speaks "ssh" for SFTP while the display says "sftp".
            {displaySchemeFor("SFTP Server"), "sftp"}};
        for (const auto &[text, expected] : rows)
            QCOMPARE(text, QString(expected));
    }

    // Counted as du counts: allocated blocks (a sparse file's hole is free),
    // a hard-linked file once, a link as a link (also when it is the item).
    void sizeKCountsAsDu()
    {
        QTemporaryDir dir;
        const QString tree = dir.filePath("a b");
        QVERIFY(QDir().mkpath(tree + "/sub"));
        const QString data = tree + "/sub/data.bin", dash = dir.filePath("-s"); // like an option
        QVERIFY(pvtest::putBytes(data, QByteArray(100 * 1024, 'x')) && pvtest::putBytes(dash, {}));
        QVERIFY(QFile::link(data, tree + "/link"));
        QCOMPARE(::link(QFile::encodeName(data).constData(),
                        QFile::encodeName(tree + "/hard.bin").constData()),
                 0);
        QFile sparse(tree + "/sparse");
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(50 << 20));
        for (const QString &path : {tree, data, tree + "/link", dash}) {
            QProcess du;
            du.start("du", {"-sk", "--", path});
            QVERIFY(du.waitForFinished());
            QCOMPARE(sizeK(path), du.readAll().split('\t').value(0).toLongLong());
        }
        QVERIFY(sizeK(tree) >= 100 && sizeK(tree) < 200);
        QCOMPARE(sizeK(dir.filePath("missing")), 0);
    }

    void targetURLs()
    {
        // An empty port is the protocol's own.
        const QVariantMap ftp{
            {"QFDestType", "FTP Server"}, {"hostField", "H"}, {"userField", "a b"}, {"QFPort", ""}};
        const TargetURL t = composeTargetURL(ftp, "p@s:s/w", "/up");
        QCOMPARE(
            QStringList({t.url, t.masked, t.noPassword}),
            QStringList({"ftp://a%20b:p%40s%3As%2Fw@H:21/%2Fup", "ftp://a%20b:<passw>@H:21/%2Fup",
                         "ftp://a%20b:<password>@H:21/%2Fup"}));

        QVariantMap s3{
            {"QFDestType", "Amazon S3"}, {"hostField", "s3.example"}, {"userField", "K"}};
        // A bucket must not leave the service's host, and only the service's host is taken.
        QVERIFY(!composeTargetURL(s3, "S", "b").refusal.isEmpty());
        QCOMPARE(composeTargetURL(s3, "S/1", "my-bucket").url,
                 QStringLiteral("https://K:S%2F1@my-bucket.s3.example"));
        s3.insert("hostField", "s3.amazonaws.com");
        const TargetURL aws = composeTargetURL(s3, "S", "my_bucket-2");
        QCOMPARE(aws.url + aws.refusal, QStringLiteral("https://K:S@my_bucket-2.s3.amazonaws.com"));
        const TargetURL bad = composeTargetURL(s3, "S", "a/b?x");
        QVERIFY(QUrl(bad.url).host() != "a" && bad.refusal.contains("a/b?x"));
        for (const char *good : {"my-bucket", "my_bucket-2"})
            QVERIFY2(validBucketName(good), good);
        for (const char *bad : {"My-Bucket", "my.bucket", "my bucket", "price$"})
            QVERIFY2(!validBucketName(bad), bad);

        const QVariantMap sftp{{"QFDestType", "SFTP Server"}, {"hostField", "h"}, {"QFPort", "22"}};
        QCOMPARE(composeTargetURL(sftp, "", "in").url, QStringLiteral("ssh://:@h:22/in"));
        const QVariantMap local{{"QFDestType", "Local Disk"}, {"type", 1}};
        QCOMPARE(composeTargetURL(local, "", "/data/out box").url,
                 QStringLiteral("file://localhost/data/out%20box"));
        const QVariantMap smb{
            {"QFDestType", "SMB Server"}, {"hostField", "srv"}, {"userField", "me@home"}};
        QCOMPARE(composeTargetURL(smb, "pw", "share/in").url,
                 QStringLiteral("smb://me%40home:pw@srv:445/share%2Fin"));

        // The line a finished entry leaves carries no password, escaped or not.
        const QString line = deliverySummary(
            {{"success", "missing"},
             {"path", "/hot/f.txt"},
             {"dest", "D"},
             {"error", "\n--------------------\nsmb://u:p%40ss@h/s failed\nas p@ss"}},
            "p@ss");
        QCOMPARE(line, QStringLiteral("NOT DELIVERED: /hot/f.txt -> D: smb://u:<passw>@h/s failed "
                                      "as <passw>"));
    }
};

QTEST_GUILESS_MAIN(TestNamesAndSizes)
#include "test_namesandsizes.moc"
