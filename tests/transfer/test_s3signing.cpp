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

// A request from "METHOD host path [query]" and "Name: value" lines.
SignableRequest request(const char *line, const char *headers)
{
    const QList<QByteArray> f = QByteArray(line).split(' ');
    SignableRequest r{f[0], f[1], f[2], f.value(3), {}};
    for (const QByteArray &h : QByteArray(headers).split('\n'))
        if (!h.isEmpty())
            r.headers.append({h.left(h.indexOf(':')), h.mid(h.indexOf(':') + 2)});
    return r;
}

} // namespace

class TestS3Signing : public QObject {
    Q_OBJECT

    pvtest::IsolatedHome m_home;

private Q_SLOTS:
    // The providers' documented version 2 examples, from request to signature:
    // x-amz- names sort lower-cased, "x-amz-date" empties the date line, and a
    // host outside the provider's domain is the bucket itself.
    void signatureVersion2()
    {
        const char *const examples[][3] = {
            {"GET johnsmith.s3.amazonaws.com /photos/puppy.jpg",
             "Date: Tue, 27 Mar 2007 19:36:42 +0000", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
            {"PUT static.johnsmith.net /db-backup.dat.gz",
             "Date: Tue, 27 Mar 2007 21:06:08 +0000\n"
             "X-Amz-Meta-ReviewedBy: joe@johnsmith.net,jane@johnsmith.net\n"
             "x-amz-acl: public-read\nContent-Type: application/x-download\n"
             "Content-MD5: 4gJE4saaMU4BqNR0kLY+lw==\nX-Amz-Meta-FileChecksum: 0x02661779\n"
             "X-Amz-Meta-ChecksumAlgorithm: crc32",
             "ilyl83RwaSoYIEdixDQcA4OnAnc="},
            {"DELETE johnsmith.s3.amazonaws.com /photos/puppy.jpg",
             "Date: Tue, 27 Mar 2007 21:20:27 +0000\nx-amz-date: Tue, 27 Mar 2007 21:20:26 +0000",
             "R4dJ53KECjStyBO5iTBJZ4XVOaI="}};
        for (const auto &[line, headers, signature] : examples) {
            const SignableRequest r = request(line, headers);
            const QByteArray toSign =
                stringToSignV2(r, resourceV2(r, kAws.serviceHost, kAws.domainSuffix));
            QCOMPARE(signatureV2(kAwsSecret.toUtf8(), toSign), QByteArray(signature));
        }

        // The date as signV2 sets it: English, GMT, the day without a leading zero.
        SignableRequest r{"GET", "media.s3.amazonaws.com", "/", {}, {}};
        signV2(r, "AKID", "S", QDateTime(QDate(2024, 5, 3), QTime(8, 5, 9), Qt::UTC),
               kAws.serviceHost, kAws.domainSuffix);
        QCOMPARE(headerValue(r.headers, "date"), QByteArray("Fri, 3 May 2024 08:05:09 +0000"));
    }

    // The providers' documented version 4 examples (region us-east-1); the
    // query is signed sorted.
    void signatureVersion4()
    {
        const char *const examples[][4] = {
            {"GET examplebucket.s3.amazonaws.com /test.txt", "Range: bytes=0-9",
             "host;range;x-amz-content-sha256;x-amz-date",
             "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
            {"GET examplebucket.s3.amazonaws.com / prefix=J&max-keys=2", "",
             "host;x-amz-content-sha256;x-amz-date",
             "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}};
        const QDateTime when(QDate(2013, 5, 24), QTime(0, 0), Qt::UTC);
        for (const auto &[line, headers, signedHeaders, signature] : examples) {
            SignableRequest r = request(line, headers);
            signV4(r, "AKIAIOSFODNN7EXAMPLE", kAwsSecret, "us-east-1", when, sha256Hex({}));
            QCOMPARE(headerValue(r.headers, "Authorization"),
                     QByteArray("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
                                "us-east-1/s3/aws4_request, SignedHeaders=") +
                         signedHeaders + ", Signature=" + signature);
        }
    }

    // Where requests go: the bucket as the host's first label, keys in the
    // encoded form the providers sign, and never a host of someone else.
    void requestURLs()
    {
        // The base URL's host, the path and query, the request URL ("" none).
        const char *const bare = "s3.amazonaws.com";
        const char *const rows[][4] = {
            {bare, "/media/a/b.pdf", "", "https://media.s3.amazonaws.com/a/b.pdf"},
            {bare, "/media", "prefix=x", "https://media.s3.amazonaws.com?prefix=x"},
            {bare, "/", "", "https://s3.amazonaws.com/"},
            {"media.s3.amazonaws.com", "/a b/\u00e4+\u00f6!(1)&'*?.txt", "",
             "https://media.s3.amazonaws.com/a%20b/%C3%A4%2B%C3%B6%21%281%29%26%27%2A%3F.txt"},
            {bare, "/evil.com#/x", "", ""},
            {bare, "/a@evil.com/x", "", ""},
            {"example.com", "/x", "", ""}};
        for (const auto &[host, path, query, expected] : rows) {
            const QUrl url = kAws.requestURL(QUrl(QString("https://K:S@") + host), path, query);
            QCOMPARE(url.isValid() ? url.toEncoded() : QByteArray(), QByteArray(expected));
        }
        QVERIFY(kAws.acceptsBaseURL(QUrl("https://K:S@media.s3.amazonaws.com")));
        QVERIFY(kAws.acceptsBaseURL(QUrl("https://K:S@s3.amazonaws.com/media")));
        for (const char *refused :
             {"https://K:S@media.s3.amazonaws.com/x", "https://K:S@media.s3.amazonaws.com:443",
              "https://K@media.s3.amazonaws.com", "https://:S@media.s3.amazonaws.com",
              "https://K:S@media.xs3.amazonaws.com"})
            QVERIFY2(!kAws.acceptsBaseURL(QUrl(refused)), refused);

        settings::setValue("S3ServiceHost", "s3.store.example.test");
        QCOMPARE(Provider::amazonS3().domainSuffix, QStringLiteral(".store.example.test"));
        settings::setValue("S3ServiceHost", QString());
        QCOMPARE(Provider::amazonS3().serviceHost, QStringLiteral("s3.amazonaws.com"));
    }

    // A listing page (the next marker is the greatest key in the providers'
    // byte order) and the answers that are errors.
    void answers()
    {
        QVERIFY(parseBody("text/html", "<html/>").error.description.contains("\"text/html\""));
        QCOMPARE(parseBody("application/xml", "<a>").error.description,
                 QStringLiteral("Invalid XML response"));
        const ParsedBody page = parseBody(
            "Application/XML; charset=UTF-8",
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<IsTruncated>TRUE</IsTruncated><Contents><Key>\xc3\xa4 z.txt</Key><LastModified>"
            "2024-05-03T08:05:09.250Z</LastModified><Size>5368709120</Size></Contents>"
            "<Contents><Key>zz/a&amp;b</Key><Size>0</Size></Contents></ListBucketResult>");
        const std::optional<BucketPage> p = bucketPageFrom(*page.xml);
        QVERIFY(p && p->isTruncated);
        QCOMPARE(p->items.keys(), QStringList({"zz/a&b", "ä z.txt"}));
        QCOMPARE(p->lastKey, QStringLiteral("ä z.txt"));
        QCOMPARE(p->items["ä z.txt"][kNSFileSize].toLongLong(), 5368709120LL);
        QCOMPARE(p->items["ä z.txt"][kNSFileModificationDate].toDateTime(),
                 QDateTime(QDate(2024, 5, 3), QTime(8, 5, 9, 250), Qt::UTC));

        const ParsedBody code = parseBody("application/xml", "<Error><Code>X1</Code></Error>");
        QCOMPARE(providerError(404, code.xml.get(), {}).description,
                 QStringLiteral("Amazon S3 Error: X1"));
        const TransferError earlier = TransferError::fileTransfer("Invalid XML response");
        QCOMPARE(providerError(500, nullptr, earlier).description, earlier.description);
        QCOMPARE(providerError(500, nullptr, {}).description,
                 QStringLiteral("Unsupported HTTP response"));
    }

    // When a refusal asks for version 4, and which region it then uses.
    void retryWithVersion4()
    {
        const QByteArray refusal = "<Error><Code>InvalidRequest</Code><Message>The authorization "
                                   "mechanism you have provided is not supported. Please use "
                                   "AWS4-HMAC-SHA256.</Message></Error>";
        const QByteArray malformed = "<Error><Code>AuthorizationHeaderMalformed</Code>"
                                     "<Region>eu-west-3</Region></Error>";
        const struct {
            int status;
            QByteArray regionHeader, body, region;
        } answers[] = {{400, "", refusal, "us-east-1"},
                       {400, "", malformed, "eu-west-3"},
                       {400, "", "", ""},
                       {400, "eu-west-1", "<Error><Code>InvalidArgument</Code></Error>", ""},
                       {403, "eu-west-1", refusal, ""}};
        for (const auto &a : answers) {
            const ParsedBody parsed = parseBody("application/xml", a.body);
            QCOMPARE(regionForV4Retry(a.status, a.regionHeader, parsed.xml.get()).value_or(""),
                     QString(a.region));
        }
    }
};

QTEST_GUILESS_MAIN(TestS3Signing)
#include "test_s3signing.moc"
