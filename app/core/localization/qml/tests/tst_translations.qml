import QtQuick
import QtTest
import QuarnVPN.Localization

TestCase {
    id: testCase
    name: "l10nQml"
    when: windowShown
    width: 400
    height: 300

    Component {
        id: title
        TrText {
            property var seenRoot: Tr.root
            text: Tr.root.pages.settings.title
        }
    }
    Component { id: profileName; TrText {} }
    SignalSpy { id: rootSpy; target: Tr; signalName: "rootChanged" }

    function make(component, properties) {
        return createTemporaryObject(component, testCase.Window.window.contentItem, properties || {})
    }

    function switchTo(name) {
        if (Tr.locale === name)
            return
        rootSpy.clear()
        verify(Tr.setLocale(name))
        rootSpy.wait()
        compare(Tr.locale, name)
    }

    function cleanup() { switchTo("en") }

    function test_tree() {
        compare(Tr.root.pages.settings.title, "Settings")
        verify(Tr.root.pages === Tr.root.pages)
        compare(Tr.root.pages.settings.routing.routeRule.rule.protocol.any, "All")
        compare(Tr.root.common["delete"], "Delete")
        compare(Tr.root.pages.proxies.delay.result(120), "Delay: 120ms")
        compare(Tr.root.common.interval.day(0), "")
        compare(Tr.root.common.interval.day(2), "2 days")
        compare(Tr.root.components.subscriptionInfo.remainingDuration("\u221e"), "\u221e days remaining")
        compare(Tr.lookup("dialogs.noActiveProfile.helpBtn.url"), "")
        compare(Tr.lookup("pages.settings"), undefined)
        compare(Tr.localeNames.length, 11)
        compare(Tr.localeNames[10], "\u4e2d\u6587 (\u53f0\u6e7e)")
        var spans = Tr.root.intro.info()
        compare(spans.length, 5)
        compare(spans[1].text, "Open Source")
        compare(spans[1].link, "tap_source")
        compare(spans[3].link, "tap_license")
        compare(spans[0].link, "")
    }

    function test_rootFollowsTheLocale() {
        var label = make(title)
        var before = Tr.root
        compare(label.text, "Settings")
        switchTo("fr")
        verify(Tr.root !== before)
        verify(label.seenRoot === Tr.root)
        // The binding reads the new root: the French text.
        compare(label.text, Tr.root.pages.settings.title)
        compare(label.text, "Param\u00e8tres")
        compare(Tr.layoutDirection, Qt.LeftToRight)
        compare(Tr.fontFamily, "Emoji")
        verify(!Tr.setLocale("pt_BR"))
    }

    function test_directionAndFont() {
        switchTo("ar")
        compare(Tr.layoutDirection, Qt.RightToLeft)
        compare(Qt.application.layoutDirection, Qt.RightToLeft)
        switchTo("fa")
        compare(Tr.fontFamily, "Shabnam")
        compare(make(title).font.family, "Shabnam")
        switchTo("en")
        compare(Tr.layoutDirection, Qt.LeftToRight)
        compare(Qt.application.layoutDirection, Qt.LeftToRight)
        compare(Tr.fontFamily, "Emoji")
    }

    Component {
        id: unknownIp
        Text {
            width: 300
            font.pixelSize: 16
            text: Tr.root.pages.proxies.unknownIp
        }
    }

    // Under a right-to-left layout a text that starts with a Latin word reads right to left:
    // it is handed out with a leading right-to-left mark, and only then.
    function test_rightToLeftTextsStartingWithLatin() {
        var rlm = "\u200f"
        var cases = [
            // [locale, key, stored text, marked]
            ["ar", "pages.proxies.unknownIp", "IP \u063a\u064a\u0631 \u0645\u0639\u0631\u0648\u0641", true],
            ["fa", "pages.proxies.unknownIp", "IP \u0646\u0627\u0645\u0634\u062e\u0635", true],
            ["ar", "pages.settings.title", "\u0627\u0644\u0625\u0639\u062f\u0627\u062f\u0627\u062a", false],
            ["fr", "pages.proxies.unknownIp", "IP inconnue", false],
        ]
        for (var i = 0; i < cases.length; ++i) {
            var c = cases[i]
            switchTo(c[0])
            var path = c[1].split(".")
            var node = Tr.root
            for (var j = 0; j < path.length; ++j) node = node[path[j]]
            var shown = Tr.lookup(c[1])
            compare(node, shown, c.join(" "))
            compare(shown.charAt(0) === rlm, c[3], c.join(" "))
            compare(c[3] ? shown.substring(1) : shown, c[2], c.join(" "))
        }
        // A text with arguments is judged as filled in.
        switchTo("en")
        compare(Tr.root.pages.profiles.activeProfileName("Work").charAt(0), "A")
        // A rich text: its first span carries the mark, the others stay as written.
        switchTo("ar")
        var spans = Tr.root.dialogs.warpLicense.description()
        verify(spans.length > 1)
        compare(spans[0].text.charAt(0), rlm)
        verify(spans[0].text.indexOf("Cloudflare WARP") === 1)
        for (var k = 1; k < spans.length; ++k) verify(spans[k].text.charAt(0) !== rlm)
        switchTo("en")
        compare(Tr.root.dialogs.warpLicense.description()[0].text.charAt(0), "C")
        compare(Tr.root.pages.proxies.unknownIp.charAt(0), "U")
    }

    // The Latin word of a marked text sits at the right edge: the text is aligned to the right
    // and its ink ends where a right-aligned copy of the Latin word alone ends.
    function test_markedTextIsLaidOutRightToLeft() {
        switchTo("ar")
        var label = make(unknownIp)
        compare(label.effectiveHorizontalAlignment, Text.AlignRight)
        var latin = make(unknownIp, { text: "IP", horizontalAlignment: Text.AlignRight })
        latin.y = 40
        var stored = make(unknownIp, { text: Tr.lookup("pages.proxies.unknownIp").substring(1) })
        stored.y = 80
        waitForRendering(label)
        var image = grabImage(testCase.Window.window.contentItem)
        function inkColumns(y0, y1) {
            var cols = []
            for (var x = 0; x < 300; ++x) {
                var ink = false
                for (var y = y0; y < y1 && !ink; ++y) {
                    var p = image.pixel(x, y)
                    ink = Qt.colorEqual(p, "transparent") ? false : (p.r + p.g + p.b) < 1.5
                }
                cols.push(ink)
            }
            return cols
        }
        var marked = inkColumns(label.y, label.y + label.height)
        var alone = inkColumns(latin.y, latin.y + latin.height)
        var plain = inkColumns(stored.y, stored.y + stored.height)
        // The columns the Latin word inks at the right edge are inked by the marked text too.
        var latinStart = alone.indexOf(true)
        verify(latinStart > 200)
        for (var x = latinStart; x < 300; ++x) compare(marked[x], alone[x], "column " + x)
        // Without the mark the same text starts at the left with the Latin word.
        verify(plain.indexOf(true) < 20)
    }

    function test_outsideTextStaysPlain() {
        var name = "<img src=\"http://127.0.0.1:9/x\"><b>bold</b>"
        var label = make(profileName, { text: Tr.root.pages.profiles.activeProfileName(name) })
        compare(label.textFormat, Text.PlainText)
        compare(label.text, "Active profile name: \"" + name + "\".")
    }
}
