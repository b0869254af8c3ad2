#include "transfer/base64.h"
#include "transfer/minixmlparser.h"
#include "transfer/urlparameters.h"

#include <QtTest>

using namespace pv;

class TestTransferUtils : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void composesUrlWithEscapedCredentials()
    {
        const QUrl url = urlWithScheme(QStringLiteral("ftp"), QStringLiteral("me@home"),
                                       QStringLiteral("p:a/s?s@"), QStringLiteral("example.org"),
                                       2121, QStringLiteral("in box/sub"));
        QVERIFY(url.isValid());
        QCOMPARE(url.toString(QUrl::FullyEncoded),
                 QStringLiteral("ftp://me%40home:p%3Aa%2Fs%3Fs%40@example.org:2121/in%20box/sub"));
        // Parsing the text gives back the same parts.
        const QUrl back(url.toString(QUrl::FullyEncoded));
        QCOMPARE(userByReplacingPercentEscapes(back), QStringLiteral("me@home"));
        QCOMPARE(passwordByReplacingPercentEscapes(back), QStringLiteral("p:a/s?s@"));
        QCOMPARE(back.host(), QStringLiteral("example.org"));
        QCOMPARE(back.port(), 2121);
        QCOMPARE(back.path(), QStringLiteral("/in box/sub"));
    }

    void compositionRules()
    {
        // Scheme and host are required.
        QVERIFY(!urlWithScheme(QString(), QStringLiteral("h"), QStringLiteral("/p")).isValid());
        QVERIFY(!urlWithScheme(QStringLiteral("ftp"), QString(), QStringLiteral("/p")).isValid());
        // No password: user@ only; port 0 omitted; path gets its leading slash;
        // "." and ".." segments are removed.
        QCOMPARE(urlWithScheme(QStringLiteral("ssh"), QStringLiteral("u"), QString(),
                               QStringLiteral("h"), 0, QStringLiteral("a/./b/../c"))
                     .toString(QUrl::FullyEncoded),
                 QStringLiteral("ssh://u@h/a/c"));
        // Characters that would end the path are escaped; a query is kept.
        QCOMPARE(urlWithScheme(QStringLiteral("http"), QString(), QString(), QStringLiteral("h"),
                               8080, QStringLiteral("/x#1?%.txt"), QStringLiteral("a=b c"))
                     .toString(QUrl::FullyEncoded),
                 QStringLiteral("http://h:8080/x%231%3F%25.txt?a=b%20c"));
    }

    void credentialExtraction()
    {
        const QUrl url(QStringLiteral("ftp://us%20er:pa%3Ass%2F@h/p?q%20r=1"));
        QCOMPARE(passwordByReplacingPercentEscapes(url), QStringLiteral("pa:ss/"));
        QCOMPARE(queryByReplacingPercentEscapes(url), QStringLiteral("q r=1"));
        QVERIFY(passwordByReplacingPercentEscapes(QUrl(QStringLiteral("ftp://u@h/"))).isNull());
        QCOMPARE(passwordByReplacingPercentEscapesSFTP(QUrl(QStringLiteral("ssh://u@h/"))),
                 QStringLiteral(""));
        QVERIFY(queryByReplacingPercentEscapes(QUrl(QStringLiteral("ftp://h/p"))).isNull());
        QCOMPARE(urlByDeletingPassword(url).toString(QUrl::FullyEncoded),
                 QStringLiteral("ftp://us%20er@h/p"));
        QCOMPARE(urlByDeletingUserAndPassword(url).toString(QUrl::FullyEncoded),
                 QStringLiteral("ftp://h/p"));
        const QString logged = urlForLog(url);
        QVERIFY(!logged.contains(QLatin1String("pa%3Ass")));
        QVERIFY(logged.contains(QLatin1String(":<passw>@h")));
    }

    void base64Vectors()
    {
        // RFC 4648 section 10.
        const QList<std::pair<QByteArray, QByteArray>> vectors = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"}};
        for (const auto &[in, out] : vectors)
            QCOMPARE(newBase64Encode(in.constData(), size_t(in.size())), out);
        // No line breaks in long output, "+" and "/" from the standard alphabet.
        const QByteArray bytes(300, char(0xfb));
        const QByteArray encoded = newBase64Encode(bytes.constData(), size_t(bytes.size()));
        QVERIFY(!encoded.contains('\n'));
        QVERIFY(encoded.startsWith("+/v7"));
        QCOMPARE(encoded.size(), 400);
    }

    void xmlPathsAndValues()
    {
        const QByteArray xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name>"
                               "<Contents><Key>a.txt</Key><Size>3</Size></Contents>"
                               "<Contents><Key>b.txt</Key><Size>4</Size><Empty/></Contents>"
                               "<Mixed>x<i>y</i></Mixed></ListBucketResult>";
        auto parser = MiniXMLParser::parse(xml);
        QVERIFY(parser);
        QCOMPARE(parser->rootNode().name(), QStringLiteral("ListBucketResult"));
        QCOMPARE(parser->firstValueAtPath(QStringLiteral("ListBucketResult:Name")),
                 QStringLiteral("b"));
        QCOMPARE(parser->firstValueAtPath(QStringLiteral("ListBucketResult:Contents:Key")),
                 QStringLiteral("a.txt"));
        // The path starts at the root element: a path not naming it finds nothing.
        QVERIFY(parser->firstNodeAtPath(QStringLiteral("Contents:Key")).isNull());
        QVERIFY(parser->firstValueAtPath(QStringLiteral("ListBucketResult:Nope")).isNull());
        QVERIFY(parser->firstNodeAtPath(QString(300, QLatin1Char('a'))).isNull());

        const auto contents = parser->rootNode().childrenWithName(QStringLiteral("Contents"));
        QCOMPARE(contents.size(), 2);
        QCOMPARE(contents.at(1).firstValueAtSubpath(QStringLiteral("Size")), QStringLiteral("4"));
        QCOMPARE(parser->rootNode().children().size(), 4);
        // value: only when the only child is text.
        QVERIFY(contents.at(1).firstNodeAtSubpath(QStringLiteral("Empty")).value().isNull());
        const MiniXMLNode mixed = parser->firstNodeAtPath(QStringLiteral("ListBucketResult:Mixed"));
        QVERIFY(mixed.value().isNull());
        QCOMPARE(parser->firstValueAtPath(QStringLiteral("ListBucketResult:Mixed")),
                 QStringLiteral("x"));
    }

    void xmlNamespaces()
    {
        const QByteArray xml =
            "<D:multistatus xmlns:D=\"DAV:\" xmlns:X=\"urn:other\">"
            "<X:response><D:href>/wrong</D:href></X:response>"
            "<D:response><D:href>/right</D:href><X:href>/other</X:href></D:response>"
            "</D:multistatus>";
        auto parser = MiniXMLParser::parse(xml, QStringLiteral("DAV:"));
        QVERIFY(parser);
        QCOMPARE(parser->nodeNamespace(), QStringLiteral("DAV:"));
        // The same local name in another namespace is passed over.
        QCOMPARE(parser->firstValueAtPath(QStringLiteral("multistatus:response:href")),
                 QStringLiteral("/right"));
        const auto responses = parser->rootNode().children();
        QCOMPARE(responses.size(), 1);
        QCOMPARE(responses.first().children().size(), 1);

        // Without a namespace every element counts.
        auto loose = MiniXMLParser::parse(xml);
        QCOMPARE(loose->firstValueAtPath(QStringLiteral("multistatus:response:href")),
                 QStringLiteral("/wrong"));
        QVERIFY(loose->nodeNamespace().isNull());

        // Nodes keep the document alive after the parser is gone.
        MiniXMLNode kept = parser->firstNodeAtPath(QStringLiteral("multistatus:response"));
        parser.reset();
        QCOMPARE(kept.firstValueAtSubpath(QStringLiteral("href")), QStringLiteral("/right"));
    }

    void xmlRejectsNonDocuments()
    {
        QVERIFY(!MiniXMLParser::parse(QByteArray()));
        QVERIFY(!MiniXMLParser::parse("not xml at all"));
        QVERIFY(!MiniXMLParser::parse("<open><unclosed></open>"));
    }
};

QTEST_GUILESS_MAIN(TestTransferUtils)
#include "test_transferutils.moc"
