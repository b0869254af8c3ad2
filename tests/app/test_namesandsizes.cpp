#include "app/namesandsizes.h"
#include "app/transferrun.h"
#include "common/testenv.h"
#include "core/fileops.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <unistd.h>

using namespace pv;

class TestNamesAndSizes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sizeTexts()
    {
        QCOMPARE(setSizeStr(0), QStringLiteral("1 KB"));
        QCOMPARE(setSizeStr(1048575), QStringLiteral("1023 KB"));
        QCOMPARE(setSizeStr(1048576), QStringLiteral("1.0 MB"));
        QCOMPARE(setSizeStr(1073741824), QStringLiteral("1.00 GB"));
        // Sizes beyond 32 bits must not wrap.
        QCOMPARE(setSizeStr(quint64(5) << 40), QStringLiteral("5120.00 GB"));
        QCOMPARE(setSizeStrFromK(0), QStringLiteral("0 KB"));
        QCOMPARE(setSizeStrFromK(1023), QStringLiteral("1023 KB"));
        QCOMPARE(setSizeStrFromK(1536), QStringLiteral("1.5 MB"));
        QCOMPARE(setSizeStrFromK(1048576), QStringLiteral("1.00 GB"));
    }

    // Counted as du counts: allocated blocks (a sparse file's hole is free),
    // a hard-linked file once, a link as a link (also when it is the item).
    void sizeKCountsAsDu()
    {
        QTemporaryDir dir;
        const QString tree = dir.filePath("a b");
        QVERIFY(QDir().mkpath(tree + "/sub"));
        QFile f(tree + "/sub/data.bin");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100 * 1024, 'x'));
        f.close();
        QVERIFY(QFile::link(tree + "/sub/data.bin", tree + "/link"));
        QCOMPARE(::link(QFile::encodeName(f.fileName()).constData(),
                        QFile::encodeName(tree + "/hard.bin").constData()),
                 0);
        QFile sparse(tree + "/sparse");
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(50 << 20));
        sparse.close();
        QFile dash(dir.filePath("-s")); // a name that looks like an option
        QVERIFY(dash.open(QIODevice::WriteOnly));
        dash.close();
        for (const QString &path : {tree, f.fileName(), tree + "/link", dash.fileName()}) {
            QProcess du;
            du.start("du", {"-sk", "--", path});
            QVERIFY(du.waitForFinished());
            QCOMPARE(sizeK(path), du.readAll().split('\t').value(0).toLongLong());
        }
        QVERIFY(sizeK(tree) >= 100 && sizeK(tree) < 200);
        QCOMPARE(sizeK(dir.filePath("missing")), 0);
    }

    void finalNames()
    {
        QCOMPARE(composeFinalName("/h/a [1].pdf", false, false), QStringLiteral("a (1).pdf"));
        QCOMPARE(composeFinalName("/h/a.pdf", false, true), QStringLiteral("a.pdf.zip"));
        QCOMPARE(composeFinalName("/h/Folder/", true, false), QStringLiteral("Folder.dmg"));
        QCOMPARE(finalNameForOverwrite("Report.zip", {"Report.zip", "Report_1.zip"}),
                 QStringLiteral("Report_2.zip"));
        QCOMPARE(finalNameForOverwrite("Folder", {"Folder"}), QStringLiteral("Folder_1"));
        QCOMPARE(finalNameForOverwrite("archive.tar.gz", {"archive.tar.gz"}),
                 QStringLiteral("archive.tar_1.gz"));
    }

    void urlEscaping()
    {
        QCOMPARE(addMissingPercentEscapes("me@home"), QStringLiteral("me%40home"));
        QCOMPARE(addMissingPercentEscapes("/in/box"), QStringLiteral("%2Fin%2Fbox"));
        QCOMPARE(addMissingPercentEscapes("p:a$s&s;w?o~r d%"),
                 QStringLiteral("p%3Aa%24s%26s%3Bw%3Fo%7Er%20d%25"));
        QCOMPARE(addMissingPercentEscapes("\u00e9"), QStringLiteral("%C3%A9"));
        // A "#" in a file name must not end the path of a link.
        QCOMPARE(addMissingPercentEscapesForURL("ftp://u@h/a b#1;x.pdf"),
                 QStringLiteral("ftp://u@h/a%20b%231%3Bx.pdf"));
    }

    void targetURLs()
    {
        const QVariantMap ftp{{"QFDestType", "FTP Server"},
                              {"hostField", "H"},
                              {"userField", "a b"},
                              {"pathField", "/up"},
                              {"QFPort", ""}};
        TargetURL t = composeTargetURL(ftp, "p@s:s/w", "/up");
        QCOMPARE(t.url, QStringLiteral("ftp://a%20b:p%40s%3As%2Fw@H:21/%2Fup"));
        QCOMPARE(t.masked, QStringLiteral("ftp://a%20b:<passw>@H:21/%2Fup"));
        QVERIFY(!t.masked.contains("p%40s"));
        QCOMPARE(t.noPassword, QStringLiteral("ftp://a%20b:<password>@H:21/%2Fup"));

        // The transfer speaks "ssh" for SFTP while the display says "sftp".
        const QVariantMap sftp{{"QFDestType", "SFTP Server"}, {"hostField", "h"}, {"QFPort", "22"}};
        QVERIFY(composeTargetURL(sftp, "", "in").url.startsWith("ssh://:@h:22/in"));
        QCOMPARE(displaySchemeFor("SFTP Server"), QStringLiteral("sftp"));

        const QVariantMap s3{
            {"QFDestType", "Amazon S3"}, {"hostField", "s3.example"}, {"userField", "K"}};
        QCOMPARE(composeTargetURL(s3, "S/1", "my-bucket").url,
                 QStringLiteral("https://K:S%2F1@my-bucket.s3.example"));
        QVERIFY(validBucketName("my-bucket"));
        QVERIFY(validBucketName("my_bucket-2"));
        QVERIFY(!validBucketName("My-Bucket"));
        QVERIFY(!validBucketName("my.bucket"));
        QVERIFY(!validBucketName("my bucket"));
        QVERIFY(!validBucketName("price$"));

        const QVariantMap local{{"QFDestType", "Local Disk"}, {"type", 1}};
        QCOMPARE(composeTargetURL(local, "", "/data/out box").url,
                 QStringLiteral("file://localhost/data/out%20box"));
        const QVariantMap smb{{"QFDestType", "SMB Server"},
                              {"hostField", "srv"},
                              {"QFPort", "445"},
                              {"userField", "me@home"}};
        QCOMPARE(composeTargetURL(smb, "pw", "share/in").url,
                 QStringLiteral("smb://me%40home:pw@srv:445/share%2Fin"));
    }
};

QTEST_GUILESS_MAIN(TestNamesAndSizes)
#include "test_namesandsizes.moc"
