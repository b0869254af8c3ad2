#include "core/urlescape.h"
#include "transfer/base64.h"
#include "transfer/minixmlparser.h"
#include "transfer/urlparameters.h"

#include <QtTest>

using namespace pv;

class TestTransferUtils : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Credentials and paths are escaped so the text parses back to the same parts.
    void urlComposition()
    {
        const QUrl url =
            urlWithScheme("ftp", "me@home", "p:a/s?s@", "example.org", 2121, "in box/sub");
        QCOMPARE(url.toString(QUrl::FullyEncoded),
                 QStringLiteral("ftp://me%40home:p%3Aa%2Fs%3Fs%40@example.org:2121/in%20box/sub"));
        const QUrl back(url.toString(QUrl::FullyEncoded));
        QCOMPARE(userByReplacingPercentEscapes(back), QStringLiteral("me@home"));
        QCOMPARE(passwordByReplacingPercentEscapes(back), QStringLiteral("p:a/s?s@"));
        QCOMPARE(back.path(), QStringLiteral("/in box/sub"));
        // Scheme and host are required.
        QVERIFY(!urlWithScheme({}, "h", "/p").isValid());
        QVERIFY(!urlWithScheme("ftp", {}, "/p").isValid());
        // "." and ".." segments go; characters that would end the path are escaped.
        QCOMPARE(urlWithScheme("ssh", "u", {}, "h", 0, "a/./b/../c").toString(QUrl::FullyEncoded),
                 QStringLiteral("ssh://u@h/a/c"));
        QCOMPARE(urlWithScheme("http", {}, {}, "h", 8080, "/x#1?%.txt", "a=b c")
                     .toString(QUrl::FullyEncoded),
                 QStringLiteral("http://h:8080/x%231%3F%25.txt?a=b%20c"));
    }

    void credentialExtraction()
    {
        const QUrl url("ftp://us%20er:pa%3Ass%2F@h/p?q%20r=1");
        QCOMPARE(passwordByReplacingPercentEscapes(url), QStringLiteral("pa:ss/"));
        QCOMPARE(queryByReplacingPercentEscapes(url), QStringLiteral("q r=1"));
        QVERIFY(passwordByReplacingPercentEscapes(QUrl("ftp://u@h/")).isNull());
        QCOMPARE(passwordByReplacingPercentEscapesSFTP(QUrl("ssh://u@h/")), QStringLiteral(""));
        QCOMPARE(urlByDeletingPassword(url).toString(QUrl::FullyEncoded),
                 QStringLiteral("ftp://us%20er@h/p"));
        QCOMPARE(urlByDeletingUserAndPassword(url).toString(QUrl::FullyEncoded),
                 QStringLiteral("ftp://h/p"));
        // Log lines show URLs with their passwords masked.
        QCOMPARE(maskedURL("ftp://a%40b:p%3Aw@host:21/%2Fin"),
                 QStringLiteral("ftp://a%40b:<passw>@host:21/%2Fin"));
    }

    void base64Vectors()
    {
        // RFC 4648 section 10.
        const QByteArray out[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
        for (int n = 0; n <= 6; ++n)
            QCOMPARE(newBase64Encode("foobar", size_t(n)), out[n]);
    }

    void xmlPathsAndValues()
    {
        auto parser = MiniXMLParser::parse("<?xml version=\"1.0\"?><R><Name>b</Name>"
                                           "<C><Key>a.txt</Key></C><C><Size>4</Size><Empty/></C>"
                                           "<Mixed>x<i>y</i></Mixed></R>");
        QVERIFY(parser);
        QCOMPARE(parser->firstValueAtPath("R:Name"), QStringLiteral("b"));
        QCOMPARE(parser->firstValueAtPath("R:C:Key"), QStringLiteral("a.txt"));
        // The path starts at the root element: a path not naming it finds nothing.
        QVERIFY(parser->firstNodeAtPath("C:Key").isNull());
        QVERIFY(parser->firstValueAtPath("R:Nope").isNull());
        QVERIFY(parser->firstNodeAtPath(QString(300, 'a')).isNull());
        const auto contents = parser->rootNode().childrenWithName("C");
        QCOMPARE(contents.size(), 2);
        QCOMPARE(contents.at(1).firstValueAtSubpath("Size"), QStringLiteral("4"));
        // value: only when the only child is text.
        QVERIFY(contents.at(1).firstNodeAtSubpath("Empty").value().isNull());
        QVERIFY(parser->firstNodeAtPath("R:Mixed").value().isNull());
        QCOMPARE(parser->firstValueAtPath("R:Mixed"), QStringLiteral("x"));
        for (const char *bad : {"", "not xml at all", "<open><unclosed></open>"})
            QVERIFY2(!MiniXMLParser::parse(bad), bad);
    }

    void xmlNamespaces()
    {
        const QByteArray xml = "<D:ms xmlns:D=\"DAV:\" xmlns:X=\"urn:other\">"
                               "<X:r><D:href>/wrong</D:href></X:r>"
                               "<D:r><D:href>/right</D:href><X:href>/other</X:href></D:r></D:ms>";
        auto parser = MiniXMLParser::parse(xml, "DAV:");
        QVERIFY(parser);
        // The same local name in another namespace is passed over.
        QCOMPARE(parser->firstValueAtPath("ms:r:href"), QStringLiteral("/right"));
        QCOMPARE(parser->rootNode().children().size(), 1);
        QCOMPARE(parser->rootNode().children().first().children().size(), 1);
        // Without a namespace every element counts.
        QCOMPARE(MiniXMLParser::parse(xml)->firstValueAtPath("ms:r:href"),
                 QStringLiteral("/wrong"));
        // Nodes keep the document alive after the parser is gone.
        MiniXMLNode kept = parser->firstNodeAtPath("ms:r");
        parser.reset();
        QCOMPARE(kept.firstValueAtSubpath("href"), QStringLiteral("/right"));
    }
};

QTEST_GUILESS_MAIN(TestTransferUtils)
#include "test_transferutils.moc"
