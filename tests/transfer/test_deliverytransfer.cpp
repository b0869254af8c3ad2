#include "common/testenv.h"
#include "core/dates.h"
#include "core/settings.h"
#include "deliverytestutil.h"
#include "transfer/deliverytransfer.h"
#include "transfer/localtransfercontroller.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace pv;
using namespace deliverytest;

namespace {

const QDateTime kOldDate = QDateTime(QDate(2019, 3, 14), QTime(15, 9, 26), Qt::UTC);

// A local controller whose folder creation fails for chosen paths, standing in
// for a server that refuses them.
class RefusingLocalController : public LocalTransferController {
public:
    QStringList refused;
    bool createDirectoryAtPath(const QString &path) override
    {
        if (refused.contains(path)) {
            failOperation(QStringLiteral("Permission denied"));
            return false;
        }
        return LocalTransferController::createDirectoryAtPath(path);
    }
};

// Announces a size beyond 32 bits and advances through it without moving data.
class HugeFakeController : public FileTransferController {
public:
    quint64 size = 5ULL << 30;
    QString urlScheme() const override { return QStringLiteral("ftp"); }
    std::optional<RemoteListing> contentsOfDirectoryAtPath(const QString &) override
    {
        sendDidStart();
        sendDidSucceed();
        return RemoteListing{};
    }
    bool createDirectoryAtPath(const QString &) override
    {
        sendDidStart();
        sendDidSucceed();
        return true;
    }

protected:
    bool _uploadFileToPath(const QString &, InputStream *) override
    {
        setMaxLength(size);
        sendDidStart();
        for (int i = 1; i <= 6; ++i) {
            QThread::msleep(300);
            setCurrentLength(size / 6 * quint64(i));
        }
        sendDidSucceed();
        return true;
    }
};

// A web-storage stand-in: its upload first answers a probe, then uploads.
class FakeHTTPController : public FileTransferController {
public:
    QStringList uploads;
    QString urlScheme() const override { return QStringLiteral("http"); }
    std::optional<RemoteListing> contentsOfDirectoryAtPath(const QString &) override
    {
        sendDidStart();
        sendDidSucceed();
        return RemoteListing{{QStringLiteral("a.txt"), RemoteItemAttributes()}};
    }

protected:
    bool _uploadFileToPath(const QString &remotePath, InputStream *) override
    {
        uploads << remotePath;
        sendDidStart();
        sendDidSucceed(); // the probe
        setDidCreateFinalURL(true);
        sendDidStart();
        sendDidSucceed();
        return true;
    }
};

} // namespace

class TestDeliveryTransfer : public QObject {
    Q_OBJECT

    pvtest::IsolatedHome *m_home = nullptr;
    QTemporaryDir *m_dir = nullptr;
    QString m_dest; // the destination folder (its name has a space)
    QString m_src;

    QString dest(const QString &rel) const { return m_dest + QLatin1Char('/') + rel; }
    QString src(const QString &rel) const { return m_src + QLatin1Char('/') + rel; }

    static QString hostlessURL(const QString &folder)
    {
        return QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded);
    }

    static void run(DeliveryTransfer &t)
    {
        t.start();
        QTRY_VERIFY_WITH_TIMEOUT(t.isFinished(), 60000);
    }

    QVariantMap destRecord(bool overwrite = false) const
    {
        return {{QStringLiteral("name"), QStringLiteral("Local")},
                {QStringLiteral("overwriteBtn"), overwrite ? 1 : 0}};
    }

    // A delivery to a server-type URL whose controller works on folder root.
    static void useLocalControllerFor(DeliveryTransfer &t, const QString &root,
                                      QStringList refused = {})
    {
        t.setControllerFactory(
            [root, refused](const QUrl &) -> std::unique_ptr<FileTransferController> {
                auto c = std::make_unique<RefusingLocalController>();
                if (!c->initWithBaseURL(QUrl(localURL(root))))
                    return nullptr;
                c->refused = refused;
                return c;
            });
    }

private Q_SLOTS:
    // Qt keeps the settings location of the first use, so one home serves all.
    void initTestCase() { m_home = new pvtest::IsolatedHome; }
    void cleanupTestCase() { delete m_home; }
    void init()
    {
        settings::setValue(QStringLiteral("throttleUploads"), 0);
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_dest = m_dir->path() + QStringLiteral("/dest folder");
        m_src = m_dir->path() + QStringLiteral("/src");
        QVERIFY(QDir().mkpath(m_dest));
        QVERIFY(QDir().mkpath(m_src));
    }
    void cleanup() { delete m_dir; }

    // A single file: content, restored date, and the reports in their order.
    void singleFileReportsInOrder()
    {
        writeFile(src(QStringLiteral("report [v2].pdf")), QByteArray(300000, 'r'));
        TestReceiver r;
        DeliveryTransfer t(&r, parameters(src(QStringLiteral("report [v2].pdf")), localURL(m_dest),
                                          destRecord(), kOldDate));
        run(t);
        QVERIFY(!r.offMainThread);
        QCOMPARE(
            r.events,
            QStringList({QStringLiteral("listing:startListing"), QStringLiteral("dateFolder:"),
                         QStringLiteral("finalName:report [v2].pdf"), QStringLiteral("dateFolder:"),
                         QStringLiteral("listing:endListing"), QStringLiteral("downloadURL"),
                         QStringLiteral("start"), QStringLiteral("status:success")}));
        QCOMPARE(readFile(dest(QStringLiteral("report [v2].pdf"))), QByteArray(300000, 'r'));
        QCOMPARE(mtime(dest(QStringLiteral("report [v2].pdf"))), kOldDate);
        // The destination folder keeps its own date.
        QVERIFY(mtime(m_dest) != kOldDate);
    }

    // Names already taken get the first free number; overwriting replaces.
    void numberedNames()
    {
        writeFile(src(QStringLiteral("report.pdf")), "new");
        writeFile(src(QStringLiteral("notes")), "new notes");
        writeFile(dest(QStringLiteral("report.pdf")), "old");
        writeFile(dest(QStringLiteral("report_1.pdf")), "old 1");
        writeFile(dest(QStringLiteral("notes")), "old notes");

        TestReceiver r1;
        DeliveryTransfer t1(&r1, parameters(src(QStringLiteral("report.pdf")), localURL(m_dest),
                                            destRecord(), kOldDate));
        run(t1);
        QCOMPARE(r1.finalName, QStringLiteral("report_2.pdf"));
        QCOMPARE(readFile(dest(QStringLiteral("report_2.pdf"))), QByteArray("new"));
        QCOMPARE(readFile(dest(QStringLiteral("report.pdf"))), QByteArray("old"));

        TestReceiver r2;
        DeliveryTransfer t2(&r2, parameters(src(QStringLiteral("notes")), localURL(m_dest),
                                            destRecord(), kOldDate));
        run(t2);
        QCOMPARE(r2.finalName, QStringLiteral("notes_1"));
        QCOMPARE(readFile(dest(QStringLiteral("notes_1"))), QByteArray("new notes"));

        TestReceiver r3;
        DeliveryTransfer t3(&r3, parameters(src(QStringLiteral("report.pdf")), localURL(m_dest),
                                            destRecord(true), kOldDate));
        run(t3);
        QVERIFY(!r3.events.join(QLatin1Char(' ')).contains(QLatin1String("finalName:")));
        QCOMPARE(r3.events.last(), QStringLiteral("status:success"));
        QCOMPARE(readFile(dest(QStringLiteral("report.pdf"))), QByteArray("new"));

        QCOMPARE(DeliveryTransfer::finalNameForOverwrite(QStringLiteral("a.tar.gz"),
                                                         {QStringLiteral("a.tar.gz")}),
                 QStringLiteral("a.tar_1.gz"));
        QCOMPARE(DeliveryTransfer::finalNameForOverwrite(QStringLiteral(".profile"),
                                                         {QStringLiteral(".profile")}),
                 QStringLiteral(".profile_1"));
    }

    // A tree: parents before contents, item texts, dates restored on files and
    // folders after the whole tree, the tag on the top folder, success last.
    void folderTree()
    {
        const QString top = src(QStringLiteral("job"));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/a/b")));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/empty")));
        writeFile(top + QStringLiteral("/one.txt"), "1");
        writeFile(top + QStringLiteral("/a/two.txt"), "22");
        writeFile(top + QStringLiteral("/a/b/three.txt"), QByteArray(70000, '3'));
        QVERIFY(QFile::link(QStringLiteral("one.txt"), top + QStringLiteral("/link.txt")));
        writeFile(dest(QStringLiteral("job")), "a file in the way");

        QVariantMap d = destRecord();
        d.insert(QStringLiteral("QFFinderTagsDict"),
                 QVariantMap{{QStringLiteral("QFApplyFinderTag"), 1},
                             {QStringLiteral("QFFinderTag"), QStringLiteral("Green")}});
        TestReceiver r;
        DeliveryTransfer t(&r, parameters(top, localURL(m_dest), d, kOldDate));
        run(t);
        QVERIFY(!r.offMainThread);
        QCOMPARE(r.finalName, QStringLiteral("job_1"));
        QCOMPARE(r.events.last(), QStringLiteral("status:success"));
        QCOMPARE(r.events.count(QStringLiteral("status:success")), 1);
        const int start = int(r.events.indexOf(QStringLiteral("start")));
        QVERIFY(start > r.events.indexOf(QStringLiteral("listing:endListing")));

        QStringList infos;
        for (const QVariantMap &s : r.statusesOf(QStringLiteral("update")))
            if (s.value(QStringLiteral("field")).toString() == QLatin1String("statusField"))
                infos << s.value(QStringLiteral("itemInfo")).toString();
        QCOMPARE(
            infos,
            QStringList(
                {QStringLiteral("Creating directory a"), QStringLiteral("Creating directory b"),
                 QStringLiteral("item 3 of 7: three.txt"), QStringLiteral("item 4 of 7: two.txt"),
                 QStringLiteral("Creating directory empty"),
                 QStringLiteral("item 6 of 7: link.txt"), QStringLiteral("item 7 of 7: one.txt")}));

        const QString out = dest(QStringLiteral("job_1"));
        QCOMPARE(readFile(out + QStringLiteral("/a/b/three.txt")), QByteArray(70000, '3'));
        QCOMPARE(readFile(out + QStringLiteral("/a/two.txt")), QByteArray("22"));
        QCOMPARE(readFile(out + QStringLiteral("/link.txt")), QByteArray("1"));
        for (const char *rel : {"", "/a", "/a/b", "/empty", "/one.txt", "/a/b/three.txt"})
            QCOMPARE(mtime(out + QLatin1String(rel)), kOldDate);
        QVERIFY(mtime(m_dest) != kOldDate);

        if (!userXattrsWork(m_dest))
            QSKIP("the temporary file system refuses user extended attributes");
        QCOMPARE(tags(out), QByteArray("Green"));
    }

    // The tag becomes the delivered file's only tag.
    void tagReplacesOtherTags()
    {
        if (!userXattrsWork(m_dest))
            QSKIP("the temporary file system refuses user extended attributes");
        writeFile(src(QStringLiteral("photo.jpg")), "jpeg");
        writeFile(dest(QStringLiteral("photo.jpg")), "older");
        const QByteArray old("Red,Blue");
        QCOMPARE(::setxattr(QFile::encodeName(dest(QStringLiteral("photo.jpg"))).constData(),
                            "user.xdg.tags", old.constData(), size_t(old.size()), 0),
                 0);
        QVariantMap d = destRecord(true);
        d.insert(QStringLiteral("QFFinderTagsDict"),
                 QVariantMap{{QStringLiteral("QFApplyFinderTag"), true},
                             {QStringLiteral("QFFinderTag"), QStringLiteral("Orange")},
                             {QStringLiteral("QFTagImageName"), QStringLiteral("tag-orange")}});
        TestReceiver r;
        DeliveryTransfer t(
            &r, parameters(src(QStringLiteral("photo.jpg")), localURL(m_dest), d, kOldDate));
        run(t);
        QCOMPARE(tags(dest(QStringLiteral("photo.jpg"))), QByteArray("Orange"));

        // Switched off: no tag at all.
        d.insert(QStringLiteral("QFFinderTagsDict"),
                 QVariantMap{{QStringLiteral("QFApplyFinderTag"), 0},
                             {QStringLiteral("QFFinderTag"), QStringLiteral("Orange")}});
        writeFile(src(QStringLiteral("plain.jpg")), "jpeg");
        TestReceiver r2;
        DeliveryTransfer t2(
            &r2, parameters(src(QStringLiteral("plain.jpg")), localURL(m_dest), d, kOldDate));
        run(t2);
        QCOMPARE(tags(dest(QStringLiteral("plain.jpg"))), QByteArray("\x01"));
    }

    // Failure texts: no controller, an unreachable folder, a vanished file and
    // a dangling link inside a tree.
    void failureTexts()
    {
        writeFile(src(QStringLiteral("f.txt")), "f");
        {
            TestReceiver r;
            DeliveryTransfer t(&r, parameters(src(QStringLiteral("f.txt")),
                                              QStringLiteral("gopher://host/x"), destRecord(),
                                              kOldDate));
            run(t);
            QCOMPARE(r.events, QStringList({QStringLiteral("status:error")}));
            QCOMPARE(r.statuses.last().value(QStringLiteral("error")).toString(),
                     QStringLiteral("Connection failure"));
            QCOMPARE(r.statuses.last().value(QStringLiteral("errorInfo")).toString(),
                     QStringLiteral("Please make sure that destination address and login info are "
                                    "correct."));
        }
        {
            TestReceiver r;
            DeliveryTransfer t(&r, parameters(src(QStringLiteral("f.txt")),
                                              localURL(m_dir->path() + QStringLiteral("/no/such")),
                                              destRecord(), kOldDate));
            run(t);
            QCOMPARE(r.events, QStringList({QStringLiteral("listing:startListing"),
                                            QStringLiteral("status:error")}));
            QCOMPARE(r.statuses.last().value(QStringLiteral("error")).toString(),
                     QStringLiteral("Unable to list directory"));
            QCOMPARE(r.statuses.last().value(QStringLiteral("errorInfo")).toString(),
                     QStringLiteral("Please make sure that folder path is correct."));
        }

        const QString top = src(QStringLiteral("tree"));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/sub")));
        writeFile(top + QStringLiteral("/sub/gone.txt"), "soon gone");
        writeFile(top + QStringLiteral("/z.txt"), "z");
        const QVariantMap p = parameters(top, localURL(m_dest), destRecord(), kOldDate);
        QVERIFY(QFile::remove(top + QStringLiteral("/sub/gone.txt")));
        {
            TestReceiver r;
            DeliveryTransfer t(&r, p);
            run(t);
            QCOMPARE(r.events.last(), QStringLiteral("status:error"));
            const QString missing = top + QStringLiteral("/sub/gone.txt");
            QCOMPARE(r.statuses.last().value(QStringLiteral("error")).toString(),
                     QStringLiteral("The following file could not be found:\n%1\n\nPlease make "
                                    "sure that the file wasn't removed from the hot folder during "
                                    "processing.\nItem: %1")
                         .arg(missing));
            QCOMPARE(r.statuses.last().value(QStringLiteral("errorInfo")).toString(),
                     QStringLiteral("Localized description: The following file could not be "
                                    "found:\n%1\n\nPlease make sure that the file wasn't removed "
                                    "from the hot folder during processing.")
                         .arg(missing));
            // The upload stopped there; the folders made so far keep their dates.
            QVERIFY(!QFileInfo::exists(dest(QStringLiteral("tree/z.txt"))));
            QCOMPARE(mtime(dest(QStringLiteral("tree/sub"))), kOldDate);
        }

        // A dangling link is still sent, and its failure names the item.
        const QString top2 = src(QStringLiteral("tree2"));
        QVERIFY(QDir().mkpath(top2));
        QVERIFY(QFile::link(QStringLiteral("nowhere"), top2 + QStringLiteral("/dangling")));
        TestReceiver r;
        DeliveryTransfer t(&r, parameters(top2, localURL(m_dest), destRecord(), kOldDate));
        run(t);
        QCOMPARE(r.events.last(), QStringLiteral("status:error"));
        const QVariantMap e = r.statuses.last();
        QVERIFY(e.value(QStringLiteral("error"))
                    .toString()
                    .endsWith(QStringLiteral("\nItem: %1/dangling").arg(top2)));
        QVERIFY(e.value(QStringLiteral("error"))
                    .toString()
                    .startsWith(QString::fromLocal8Bit(std::strerror(ENOENT))));
        QVERIFY(e.value(QStringLiteral("errorInfo"))
                    .toString()
                    .startsWith(QStringLiteral("NSFilePath: ")));
        QVERIFY(e.value(QStringLiteral("errorInfo"))
                    .toString()
                    .endsWith(QStringLiteral("\n\nPlease make sure that destination address and "
                                             "login info are correct. With any questions, contact "
                                             "support@tallowin.example\n")));
    }

    // Server destinations get year, month and date folders; existing ones are
    // listed, missing ones created, and failures fall back a level.
    void dateFolders()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QString year = formatDate(now, "%Y");
        const QString month = formatDate(now, "%m-%Y");
        const QString day = formatDate(now, "%d.%m.%Y");
        QVERIFY(QDir().mkpath(dest(year)));
        writeFile(dest(year + QStringLiteral("/keep.txt")), "k");
        writeFile(src(QStringLiteral("f.txt")), "dated");

        QVariantMap d = destRecord();
        d.insert(QStringLiteral("yearFolderBtn"), 1);
        d.insert(QStringLiteral("monthFolderBtn"), true);
        d.insert(QStringLiteral("dateFolderBtn"), 1);
        d.insert(QStringLiteral("dateFormat"), QStringLiteral("dd.Mm.yyyy"));
        const QString url = QStringLiteral("ftp://user:secret@127.0.0.1:21/%2Fin");
        {
            TestReceiver r;
            DeliveryTransfer t(&r, parameters(src(QStringLiteral("f.txt")), url, d, kOldDate));
            useLocalControllerFor(t, m_dest);
            run(t);
            const QString path = year + QLatin1Char('/') + month + QLatin1Char('/') + day;
            QCOMPARE(r.dateFolderPath, path);
            QCOMPARE(readFile(dest(path + QStringLiteral("/f.txt"))), QByteArray("dated"));
            QCOMPARE(r.events.mid(0, 5),
                     QStringList(
                         {QStringLiteral("listing:startListing"), QStringLiteral("dateFolder:"),
                          QStringLiteral("listing:creatingDir"), QStringLiteral("finalName:f.txt"),
                          QStringLiteral("dateFolder:") + path}));
            QVERIFY(r.listingErrors().isEmpty());
            QCOMPARE(r.events.last(), QStringLiteral("status:success"));
        }
        {
            // The same day again: everything exists, the name is numbered.
            TestReceiver r;
            DeliveryTransfer t(&r, parameters(src(QStringLiteral("f.txt")), url, d, kOldDate));
            useLocalControllerFor(t, m_dest);
            run(t);
            QCOMPARE(r.finalName, QStringLiteral("f_1.txt"));
            QVERIFY(QFileInfo::exists(
                dest(year + QLatin1Char('/') + month + QLatin1Char('/') + day + "/f_1.txt")));
        }
        {
            // A month "folder" that cannot be listed: the file goes to the year.
            QVERIFY(QDir(dest(year)).removeRecursively());
            QVERIFY(QDir().mkpath(dest(year)));
            writeFile(dest(year + QLatin1Char('/') + month), "not a folder");
            TestReceiver r;
            DeliveryTransfer t(&r, parameters(src(QStringLiteral("f.txt")), url, d, kOldDate));
            useLocalControllerFor(t, m_dest);
            run(t);
            QCOMPARE(r.dateFolderPath, year);
            QCOMPARE(r.listingErrors(),
                     QStringList({QStringLiteral("Unable to list folder %1/%2. The file will be "
                                                 "sent to the upper level directory.")
                                      .arg(year, month)}));
            QCOMPARE(readFile(dest(year + QStringLiteral("/f.txt"))), QByteArray("dated"));
            QCOMPARE(r.events.last(), QStringLiteral("status:success"));
        }
        {
            // A year folder that cannot be created: the file goes to the root.
            QVERIFY(QDir(dest(year)).removeRecursively());
            TestReceiver r;
            DeliveryTransfer t(&r, parameters(src(QStringLiteral("f.txt")), url, d, kOldDate));
            useLocalControllerFor(t, m_dest, {year});
            run(t);
            QCOMPARE(r.dateFolderPath, QString());
            QCOMPARE(r.listingErrors(),
                     QStringList({QStringLiteral("The folder %1 could not be created. The file "
                                                 "will be sent to destination's root.")
                                      .arg(year)}));
            QCOMPARE(readFile(dest(QStringLiteral("f.txt"))), QByteArray("dated"));
        }
        {
            // Local destinations get their date folders from the dispatch, not here.
            TestReceiver r;
            DeliveryTransfer t(
                &r, parameters(src(QStringLiteral("f.txt")), localURL(m_dest), d, kOldDate));
            run(t);
            QVERIFY(!r.events.contains(QStringLiteral("listing:creatingDir")));
            QCOMPARE(r.finalName, QStringLiteral("f_1.txt"));
        }
        QCOMPARE(DeliveryTransfer::dateFolderName(QString(), now), formatDate(now, "%Y-%m-%d"));
    }

    // Web storage: no date folders whatever the options, the file at the top,
    // and only the upload's own success counts.
    void webStorageDestination()
    {
        writeFile(src(QStringLiteral("a.txt")), "a");
        QVariantMap d = destRecord();
        d.insert(QStringLiteral("yearFolderBtn"), 1);
        d.insert(QStringLiteral("dateFolderBtn"), 1);
        TestReceiver r;
        DeliveryTransfer t(&r, parameters(src(QStringLiteral("a.txt")),
                                          QStringLiteral("http://u:p@127.0.0.1:8080/dav/"), d,
                                          kOldDate));
        FakeHTTPController *fake = nullptr;
        t.setControllerFactory([&fake](const QUrl &url) -> std::unique_ptr<FileTransferController> {
            auto c = std::make_unique<FakeHTTPController>();
            c->FileTransferController::initWithBaseURL(url);
            fake = c.get();
            return c;
        });
        run(t);
        QCOMPARE(fake->uploads, QStringList({QStringLiteral("/a_1.txt")}));
        QCOMPARE(r.events,
                 QStringList({QStringLiteral("listing:startListing"), QStringLiteral("dateFolder:"),
                              QStringLiteral("finalName:a_1.txt"), QStringLiteral("dateFolder:"),
                              QStringLiteral("listing:endListing"), QStringLiteral("downloadURL"),
                              QStringLiteral("start"), QStringLiteral("start"),
                              QStringLiteral("status:success")}));
    }

    // Sizes beyond 32 bits: the fractions and texts stay right for a file and
    // for a folder, and reports come about once per second.
    void hugeSizesAndProgressRate()
    {
        writeFile(src(QStringLiteral("big.bin")), "stand-in");
        for (bool asFolder : {false, true}) {
            QVariantMap p =
                parameters(src(QStringLiteral("big.bin")), QStringLiteral("ftp://u:p@127.0.0.1/x"),
                           destRecord(true), kOldDate);
            if (asFolder) {
                p.insert(QStringLiteral("localPath"), m_src);
                p.insert(QStringLiteral("isFolder"), true);
                p.insert(QStringLiteral("origSize"), qint64(6) << 30);
                p.insert(
                    QStringLiteral("folderContents"),
                    QVariantList{contentsItem(m_src, src(QStringLiteral("big.bin")), kOldDate)});
            }
            TestReceiver r;
            DeliveryTransfer t(&r, p);
            t.setControllerFactory([](const QUrl &url) -> std::unique_ptr<FileTransferController> {
                auto c = std::make_unique<HugeFakeController>();
                c->FileTransferController::initWithBaseURL(url);
                return c;
            });
            run(t);
            QCOMPARE(r.events.last(), QStringLiteral("status:success"));
            const QList<QVariantMap> progr = r.statusesOf(QStringLiteral("progr"));
            // 1.8 s of transfer: one report, never one per progress message.
            QVERIFY(progr.size() == 1 || progr.size() == 2);
            const double f = progr.first().value(QStringLiteral("progr")).toDouble();
            QVariantMap second;
            for (const QVariantMap &s : r.statusesOf(QStringLiteral("update")))
                if (s.value(QStringLiteral("field")).toString() == QLatin1String("status2Field"))
                    second = s;
            if (!asFolder) {
                QVERIFY2(f > 0.49 && f < 0.85, qPrintable(QString::number(f)));
                QCOMPARE(second.value(QStringLiteral("fullSize")).toString(),
                         QStringLiteral("5.00 GB"));
                QVERIFY(second.value(QStringLiteral("doneSize")).toString().endsWith(" GB"));
            } else {
                // The folder fraction counts every byte of the file, the first chunk too.
                QVERIFY2(f > 0.27 && f < 0.7, qPrintable(QString::number(f)));
                QCOMPARE(second.value(QStringLiteral("fullSize")).toString(),
                         QStringLiteral("6.00 GB"));
                QVERIFY(second.value(QStringLiteral("isUploadingFolderContents")).toBool());
            }
            QVERIFY(second.value(QStringLiteral("speed")).toString().endsWith("MB/sec"));
            QVERIFY(QTime::fromString(second.value(QStringLiteral("timeLeft")).toString(),
                                      QStringLiteral("HH:mm:ss"))
                        .isValid());
        }
    }

    // Cancelling mid-file stops the copy within about a second, leaves no file
    // under the final name, and nothing is reported after the notice. A file URL
    // without host is not taken for this machine, so the upload limit slows the
    // copy enough to cancel it half-way.
    void cancelMidFile()
    {
        settings::setValue(QStringLiteral("throttleUploads"), 1);
        settings::setValue(QStringLiteral("throttleUploadsSpeed"), 50 * 1024 * 1024);
        {
            QFile f(src(QStringLiteral("large.bin")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            const QByteArray block(1 << 20, 'L');
            for (int i = 0; i < 100; ++i)
                QCOMPARE(f.write(block), block.size());
        }
        TestReceiver r;
        DeliveryTransfer t(&r, parameters(src(QStringLiteral("large.bin")), hostlessURL(m_dest),
                                          destRecord(), kOldDate));
        QElapsedTimer cancelledFor;
        // Cancel from inside the first progress report, then once more outside.
        r.onStatus = [&](const QVariantMap &s) {
            if (s.value(QStringLiteral("type")).toString() == QLatin1String("progr") &&
                !cancelledFor.isValid()) {
                t.cancel();
                cancelledFor.start();
            }
        };
        t.start();
        QTRY_VERIFY_WITH_TIMEOUT(t.isFinished(), 30000);
        QVERIFY(cancelledFor.isValid());
        QVERIFY2(cancelledFor.elapsed() < 1500,
                 qPrintable(QString::number(cancelledFor.elapsed())));
        t.cancel();
        QCOMPARE(r.events.last(), QStringLiteral("cancel"));
        QCOMPARE(r.events.count(QStringLiteral("cancel")), 1);
        QCOMPARE(r.events.at(r.events.size() - 2), QStringLiteral("status:progr"));
        QVERIFY(!QFileInfo::exists(dest(QStringLiteral("large.bin"))));
        // The cancel came half-way: about a second of 50 MB/s out of two.
        const QVariantMap half = r.lastStatus(QStringLiteral("progr"));
        QVERIFY(half.value(QStringLiteral("progr")).toDouble() > 0.2);
        QVERIFY(half.value(QStringLiteral("progr")).toDouble() < 0.9);
        QCOMPARE(QDir(m_dest).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        QVERIFY(t.isCancelled());
    }

    // Cancelling after the outcome changes nothing; destroying a running
    // transfer neither blocks nor reports.
    void cancelAfterOutcomeAndDestroyWhileRunning()
    {
        writeFile(src(QStringLiteral("f.txt")), "f");
        TestReceiver r;
        {
            DeliveryTransfer t(&r, parameters(src(QStringLiteral("f.txt")), localURL(m_dest),
                                              destRecord(), kOldDate));
            run(t);
            t.cancel();
        }
        QCOMPARE(r.events.last(), QStringLiteral("status:success"));
        QVERIFY(!r.events.contains(QStringLiteral("cancel")));

        settings::setValue(QStringLiteral("throttleUploads"), 1);
        settings::setValue(QStringLiteral("throttleUploadsSpeed"), 1024 * 1024);
        writeFile(src(QStringLiteral("slow.bin")), QByteArray(20 << 20, 's'));
        TestReceiver r2;
        QElapsedTimer timer;
        {
            DeliveryTransfer t(&r2, parameters(src(QStringLiteral("slow.bin")), hostlessURL(m_dest),
                                               destRecord(), kOldDate));
            t.start();
            QTRY_VERIFY(r2.events.contains(QStringLiteral("start")));
            timer.start();
            // Destroyed without serving the event loop while the worker may be
            // waiting for a report to be handled.
        }
        QVERIFY(timer.elapsed() < 1500);
        const int count = int(r2.events.size());
        QTest::qWait(100);
        QCOMPARE(r2.events.size(), count);
        QVERIFY(!QFileInfo::exists(dest(QStringLiteral("slow.bin"))));

        // Released by the receiver from inside the final report, as a pipeline
        // moving on to its next entry does; the tag still follows.
        if (!userXattrsWork(m_dest))
            return;
        settings::setValue(QStringLiteral("throttleUploads"), 0);
        QVariantMap d = destRecord();
        d.insert(QStringLiteral("QFFinderTagsDict"),
                 QVariantMap{{QStringLiteral("QFApplyFinderTag"), 1},
                             {QStringLiteral("QFFinderTag"), QStringLiteral("Blue")}});
        TestReceiver r3;
        auto *t3 = new DeliveryTransfer(
            &r3, parameters(src(QStringLiteral("f.txt")), localURL(m_dest), d, kOldDate));
        r3.onStatus = [&](const QVariantMap &s) {
            if (s.value(QStringLiteral("type")).toString() == QLatin1String("success")) {
                delete t3;
                t3 = nullptr;
            }
        };
        t3->start();
        QTRY_VERIFY(!t3);
        QCOMPARE(r3.events.last(), QStringLiteral("status:success"));
        QCOMPARE(tags(dest(QStringLiteral("f_1.txt"))), QByteArray("Blue"));
    }

    void formatting()
    {
        QCOMPARE(DeliveryTransfer::formatSize(1048576), QStringLiteral("1024 KB"));
        QCOMPARE(DeliveryTransfer::formatSize(1048577), QStringLiteral("1.0 MB"));
        QCOMPARE(DeliveryTransfer::formatSize(quint64(5) << 30), QStringLiteral("5.00 GB"));
        QCOMPARE(DeliveryTransfer::formatSpeed(1048575), QStringLiteral("1023 KB/sec"));
        QCOMPARE(DeliveryTransfer::formatSpeed(1048576), QStringLiteral("1.0 MB/sec"));
        QCOMPARE(DeliveryTransfer::transformedValue(1536), QStringLiteral("1.50 KB"));
        QCOMPARE(DeliveryTransfer::transformedValue(2048.0 * 1024 * 1024 * 1024 * 1024),
                 QStringLiteral("2048.00 TB"));
        QCOMPARE(DeliveryTransfer::maskedURL(QStringLiteral("ftp://a%40b:p%3Aw@host:21/%2Fin")),
                 QStringLiteral("ftp://a%40b:<passw>@host:21/%2Fin"));
        QCOMPARE(DeliveryTransfer::maskedURL(QStringLiteral("file://localhost/tmp/x")),
                 QStringLiteral("file://localhost/tmp/x"));
    }
};

QTEST_GUILESS_MAIN(TestDeliveryTransfer)
#include "test_deliverytransfer.moc"
