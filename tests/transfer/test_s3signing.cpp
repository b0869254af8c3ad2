// Request signing, request URLs and answer parsing of the S3 and Google
// Storage controllers, checked against the providers' published examples.

#include "common/testenv.h"
#include "core/settings.h"
#include "transfer/s3endpoint.h"
#include "transfer/s3response.h"
#include "transfer/s3signature.h"

#include <QtTest>

using namespace pv;
using namespace pv::s3;

namespace {

const QString kAwsSecret = QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
const Provider kAws = Provider::forServiceHost(QStringLiteral("s3.amazonaws.com"));

QByteArray signatureOf(const QByteArray &authorization)
{
    return authorization.mid(authorization.lastIndexOf('=') + 1);
}

} // namespace

class TestS3Signing : public QObject {
    Q_OBJECT

    pvtest::IsolatedHome m_home;

private Q_SLOTS:
    // The providers' documented version 2 examples, from request to signature.
    void signatureVersion2_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<HeaderList>("headers");
        QTest::addColumn<QByteArray>("signature");
        const QByteArray date = "Tue, 27 Mar 2007 19:36:42 +0000";
        QTest::newRow("object GET")
            << QByteArray("GET") << QByteArray("johnsmith.s3.amazonaws.com")
            << QByteArray("/photos/puppy.jpg") << QByteArray() << HeaderList{{"Date", date}}
            << QByteArray("bWq2s1WEIj+Ydj0vQ697zp+IXMU=");
        QTest::newRow("PUT with type")
            << QByteArray("PUT") << QByteArray("johnsmith.s3.amazonaws.com")
            << QByteArray("/photos/puppy.jpg") << QByteArray()
            << HeaderList{{"Content-Type", "image/jpeg"},
                          {"Date", "Tue, 27 Mar 2007 21:15:45 +0000"}}
            << QByteArray("MyyxeRY7whkBe+bq8fHCL/2kKUg=");
        // A bucket-level request signs "/bucket/", with the query left out.
        QTest::newRow("listing") << QByteArray("GET") << QByteArray("johnsmith.s3.amazonaws.com")
                                 << QByteArray() << QByteArray("prefix=photos&max-keys=50")
                                 << HeaderList{{"Date", "Tue, 27 Mar 2007 19:42:41 +0000"}}
                                 << QByteArray("htDYFYduRNen8P9ZfE/s9SuKy0U=");
        // x-amz- names sort lower-cased; a host outside the provider's domain
        // is the bucket itself.
        QTest::newRow("amz headers")
            << QByteArray("PUT") << QByteArray("static.johnsmith.net")
            << QByteArray("/db-backup.dat.gz") << QByteArray()
            << HeaderList{{"Date", "Tue, 27 Mar 2007 21:06:08 +0000"},
                          {"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net,jane@johnsmith.net"},
                          {"x-amz-acl", "public-read"},
                          {"Content-Type", "application/x-download"},
                          {"Content-MD5", "4gJE4saaMU4BqNR0kLY+lw=="},
                          {"X-Amz-Meta-FileChecksum", "0x02661779"},
                          {"X-Amz-Meta-ChecksumAlgorithm", "crc32"}}
            << QByteArray("ilyl83RwaSoYIEdixDQcA4OnAnc=");
        // "x-amz-date" replaces the date line.
        QTest::newRow("x-amz-date")
            << QByteArray("DELETE") << QByteArray("johnsmith.s3.amazonaws.com")
            << QByteArray("/photos/puppy.jpg") << QByteArray()
            << HeaderList{{"Date", "Tue, 27 Mar 2007 21:20:27 +0000"},
                          {"x-amz-date", "Tue, 27 Mar 2007 21:20:26 +0000"}}
            << QByteArray("R4dJ53KECjStyBO5iTBJZ4XVOaI=");
    }
    void signatureVersion2()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, query);
        QFETCH(HeaderList, headers);
        QFETCH(QByteArray, signature);
        const SignableRequest r{method, host, path, query, headers};
        const QByteArray toSign =
            stringToSignV2(r, resourceV2(r, kAws.serviceHost, kAws.domainSuffix));
        QCOMPARE(signatureV2(kAwsSecret.toUtf8(), toSign), signature);
    }

    // What signV2 adds, the date format, and the resources of the account and
    // of the sub-resources that are signed.
    void signingARequest()
    {
        SignableRequest r{"GET", "s3.amazonaws.com", "/", "location", {}};
        QCOMPARE(resourceV2(r, kAws.serviceHost, kAws.domainSuffix), QByteArray("/"));
        r.host = "media.s3.amazonaws.com";
        QCOMPARE(resourceV2(r, kAws.serviceHost, kAws.domainSuffix),
                 QByteArray("/media/?location"));
        r.query = "prefix=a";
        QCOMPARE(resourceV2(r, kAws.serviceHost, kAws.domainSuffix), QByteArray("/media/"));

        const QDateTime when(QDate(2024, 5, 3), QTime(8, 5, 9), Qt::UTC);
        QCOMPARE(httpDate(when), QByteArray("Fri, 3 May 2024 08:05:09 +0000"));
        r = {"PUT", "media.s3.amazonaws.com", "/a%20b/%C3%A4.pdf", {}, {{"Content-Type", "x/y"}}};
        signV2(r, "AKID", "se/cr+t", when, kAws.serviceHost, kAws.domainSuffix);
        QCOMPARE(headerValue(r.headers, "date"), QByteArray("Fri, 3 May 2024 08:05:09 +0000"));
        const QByteArray expected = signatureV2(
            "se/cr+t", "PUT\n\nx/y\nFri, 3 May 2024 08:05:09 +0000\n/media/a%20b/%C3%A4.pdf");
        QCOMPARE(headerValue(r.headers, "Authorization"), "AWS AKID:" + expected);
    }

    // The providers' documented version 4 examples (region us-east-1).
    void signatureVersion4_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<HeaderList>("headers");
        QTest::addColumn<QByteArray>("payloadHash");
        QTest::addColumn<QByteArray>("signedHeaders");
        QTest::addColumn<QByteArray>("signature");
        const QByteArray empty = sha256Hex({});
        QTest::newRow("GET object")
            << QByteArray("GET") << QByteArray("/test.txt") << QByteArray()
            << HeaderList{{"Range", "bytes=0-9"}} << empty
            << QByteArray("host;range;x-amz-content-sha256;x-amz-date")
            << QByteArray("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
        QTest::newRow("PUT object")
            << QByteArray("PUT") << QByteArray("/test%24file.text") << QByteArray()
            << HeaderList{{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                          {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}
            << sha256Hex("Welcome to Amazon S3.")
            << QByteArray("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class")
            << QByteArray("98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
        // The query is signed sorted.
        QTest::newRow("listing")
            << QByteArray("GET") << QByteArray("/") << QByteArray("prefix=J&max-keys=2")
            << HeaderList{} << empty << QByteArray("host;x-amz-content-sha256;x-amz-date")
            << QByteArray("34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
    }
    void signatureVersion4()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, query);
        QFETCH(HeaderList, headers);
        QFETCH(QByteArray, payloadHash);
        QFETCH(QByteArray, signedHeaders);
        QFETCH(QByteArray, signature);
        SignableRequest r{method, "examplebucket.s3.amazonaws.com", path, query, headers};
        const QDateTime when(QDate(2013, 5, 24), QTime(0, 0), Qt::UTC);
        signV4(r, "AKIAIOSFODNN7EXAMPLE", kAwsSecret, "us-east-1", when, payloadHash);
        const QByteArray auth = headerValue(r.headers, "Authorization");
        QVERIFY(auth.startsWith("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
                                "us-east-1/s3/aws4_request, SignedHeaders=" +
                                signedHeaders + ", Signature="));
        QCOMPARE(signatureOf(auth), signature);
        QCOMPARE(headerValue(r.headers, "x-amz-date"), QByteArray("20130524T000000Z"));
    }

    // Where requests go: the bucket as the host's first label, keys in the
    // encoded form the providers sign, and never a host of someone else.
    void requestURLs()
    {
        const QUrl bare("https://K:S@s3.amazonaws.com");
        QCOMPARE(kAws.requestURL(bare, "/media/a/b.pdf", {}).toEncoded(),
                 QByteArray("https://media.s3.amazonaws.com/a/b.pdf"));
        QCOMPARE(kAws.requestURL(bare, "/media", "prefix=x").toEncoded(),
                 QByteArray("https://media.s3.amazonaws.com?prefix=x"));
        QCOMPARE(kAws.requestURL(bare, "/", {}).toEncoded(),
                 QByteArray("https://s3.amazonaws.com/"));
        const QUrl bucket("https://K:S@media.s3.amazonaws.com");
        QCOMPARE(
            kAws.requestURL(bucket, "/a b/ä+ö!(1)&'*.txt", {}).toEncoded(),
            QByteArray(
                "https://media.s3.amazonaws.com/a%20b/%C3%A4%2B%C3%B6%21%281%29%26%27%2A.txt"));
        QVERIFY(!kAws.requestURL(bare, "/evil.com#/x", {}).isValid());
        QVERIFY(!kAws.requestURL(bare, "/a@evil.com/x", {}).isValid());
        QVERIFY(!kAws.requestURL(QUrl("https://K:S@example.com"), "/x", {}).isValid());
    }

    void baseURLChecks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("bucket") << "https://K:S@media.s3.amazonaws.com" << true;
        QTest::newRow("bare host with path") << "https://K:S@s3.amazonaws.com/media" << true;
        QTest::newRow("bucket with path") << "https://K:S@media.s3.amazonaws.com/x" << false;
        QTest::newRow("port") << "https://K:S@media.s3.amazonaws.com:443" << false;
        QTest::newRow("no password") << "https://K@media.s3.amazonaws.com" << false;
        QTest::newRow("no user") << "https://:S@media.s3.amazonaws.com" << false;
        QTest::newRow("other host") << "https://K:S@media.xs3.amazonaws.com" << false;
    }
    void baseURLChecks()
    {
        QFETCH(QString, url);
        QFETCH(bool, accepted);
        QCOMPARE(kAws.acceptsBaseURL(QUrl(url)), accepted);
    }

    void serviceHostsAreSettings()
    {
        QCOMPARE(Provider::amazonS3().domainSuffix, QStringLiteral(".amazonaws.com"));
        QCOMPARE(Provider::googleStorage().serviceHost, QStringLiteral("storage.googleapis.com"));
        QCOMPARE(Provider::googleStorage().domainSuffix, QStringLiteral(".googleapis.com"));
        settings::setValue("S3ServiceHost", "s3.store.example.test");
        QCOMPARE(Provider::amazonS3().serviceHost, QStringLiteral("s3.store.example.test"));
        QCOMPARE(Provider::amazonS3().domainSuffix, QStringLiteral(".store.example.test"));
        settings::setValue("S3ServiceHost", QString());
    }

    // Listing pages, the account's buckets and the answers that are errors.
    void answers()
    {
        QVERIFY(parseBody("text/html", "<html/>").error.description.contains("\"text/html\""));
        QCOMPARE(parseBody("application/xml", "<a>").error.description,
                 QStringLiteral("Invalid XML response"));
        QVERIFY(!parseBody("application/xml", {}).xml);

        ParsedBody page = parseBody(
            "Application/XML; charset=UTF-8",
            "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/"
            "2006-03-01/\"><Name>b</Name><IsTruncated>TRUE</IsTruncated>"
            "<Contents><Key>\xc3\xa4 z.txt</Key><LastModified>2024-05-03T08:05:09.250Z"
            "</LastModified><Size>5368709120</Size></Contents>"
            "<Contents><Key>zz/a&amp;b</Key><LastModified>2024-05-03T08:05:09.000Z</LastModified>"
            "<Size>0</Size></Contents></ListBucketResult>");
        QVERIFY(page.xml);
        std::optional<BucketPage> p = bucketPageFrom(*page.xml);
        QVERIFY(p && p->isTruncated);
        QCOMPARE(p->items.keys(), QStringList({"zz/a&b", "ä z.txt"}));
        // The next marker is the greatest key in the providers' (byte) order.
        QCOMPARE(p->lastKey, QStringLiteral("ä z.txt"));
        QCOMPARE(p->items["ä z.txt"][kNSFileSize].toLongLong(), 5368709120LL);
        QCOMPARE(p->items["ä z.txt"][kNSFileModificationDate].toDateTime(),
                 QDateTime(QDate(2024, 5, 3), QTime(8, 5, 9, 250), Qt::UTC));

        page = parseBody("application/xml",
                         "<ListAllMyBucketsResult><Buckets><Bucket><Name>media</Name><CreationDate>"
                         "2024-05-03T08:05:09.000Z</CreationDate></Bucket></Buckets>"
                         "</ListAllMyBucketsResult>");
        p = bucketPageFrom(*page.xml);
        QVERIFY(p && !p->isTruncated);
        QCOMPARE(p->items["media"][kNSFileType].toString(), QString(kNSFileTypeDirectory));
        QVERIFY(p->items["media"][kNSFileCreationDate].toDateTime().isValid());

        page = parseBody("application/xml", "<Error><Code>AccessDenied</Code>"
                                            "<Message>Access Denied</Message></Error>");
        QVERIFY(!bucketPageFrom(*page.xml));
        TransferError e = providerError(403, page.xml.get(), {});
        QCOMPARE(e.description, QStringLiteral("Amazon S3 Error: Access Denied"));
        QCOMPARE(e.domain, QStringLiteral("http"));
        QCOMPARE(e.code, 403);
        page = parseBody("application/xml", "<Error><Code>NoSuchBucket</Code></Error>");
        QCOMPARE(providerError(404, page.xml.get(), {}).description,
                 QStringLiteral("Amazon S3 Error: NoSuchBucket"));
        QCOMPARE(providerError(500, nullptr, {}).description,
                 QStringLiteral("Unsupported HTTP response"));
        const TransferError earlier = TransferError::fileTransfer("Invalid XML response");
        QCOMPARE(providerError(500, nullptr, earlier).description, earlier.description);
    }

    void pageQueries()
    {
        QCOMPARE(bucketPageQuery({}, "a b&c=d+ä", {}, 2),
                 QStringLiteral("marker=a%20b%26c%3Dd%2B%C3%A4&max-keys=2"));
        QCOMPARE(bucketPageQuery("p/", {}, "/", 0), QStringLiteral("prefix=p%2F&delimiter=%2F"));
    }

    // When a server refuses version 2 and which region version 4 then uses.
    void retryWithVersion4_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("regionHeader");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("region");
        const QByteArray refusal = "<Error><Code>InvalidRequest</Code><Message>The authorization "
                                   "mechanism you have provided is not supported. Please use "
                                   "AWS4-HMAC-SHA256.</Message></Error>";
        QTest::newRow("refusal") << 400 << QByteArray() << refusal << "us-east-1";
        QTest::newRow("refusal, region header")
            << 400 << QByteArray("eu-central-1") << refusal << "eu-central-1";
        QTest::newRow("wrong region") << 400 << QByteArray()
                                      << QByteArray("<Error><Code>AuthorizationHeaderMalformed"
                                                    "</Code><Region>eu-west-3</Region></Error>")
                                      << "eu-west-3";
        QTest::newRow("HEAD") << 400 << QByteArray("ap-south-1") << QByteArray() << "ap-south-1";
        QTest::newRow("HEAD without region") << 400 << QByteArray() << QByteArray() << QString();
        QTest::newRow("other 400")
            << 400 << QByteArray("eu-west-1")
            << QByteArray("<Error><Code>InvalidArgument</Code></Error>") << QString();
        QTest::newRow("forbidden") << 403 << QByteArray("eu-west-1") << refusal << QString();
    }
    void retryWithVersion4()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, regionHeader);
        QFETCH(QByteArray, body);
        QFETCH(QString, region);
        const ParsedBody parsed = parseBody("application/xml", body);
        QCOMPARE(regionForV4Retry(status, regionHeader, parsed.xml.get()).value_or(QString()),
                 region);
    }
};

QTEST_GUILESS_MAIN(TestS3Signing)
#include "test_s3signing.moc"
