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

    function test_outsideTextStaysPlain() {
        var name = "<img src=\"http://127.0.0.1:9/x\"><b>bold</b>"
        var label = make(profileName, { text: Tr.root.pages.profiles.activeProfileName(name) })
        compare(label.textFormat, Text.PlainText)
        compare(label.text, "Active profile name: \"" + name + "\".")
    }
}
