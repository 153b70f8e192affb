import QtQuick
import QtQuick.Controls
import QtTest
import QuarnVPN.Proxy

// The proxies page and its pieces offscreen, without a bound list: the bar and its sort menu,
// the grid's columns by width, the tile's delay texts and colours, the flags and badges.
TestCase {
    id: testCase
    name: "ProxiesPage"
    when: windowShown
    width: 900
    height: 600

    Component { id: pageComponent; ProxiesOverviewPage { width: 900; height: 600 } }
    Component { id: tileComponent; ProxyTile { width: 268; height: 72 } }
    Component { id: flagComponent; IPCountryFlag { size: 40 } }
    Component { id: badgeComponent; OrganisationFlag { size: 16 } }

    function findNamed(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findNamed(children[i], name)
            if (found) return found
        }
        if (item.contentItem && item.contentItem !== item) return findNamed(item.contentItem, name)
        return null
    }

    function test_barAndColumns() {
        const page = createTemporaryObject(pageComponent, testCase.Window.window.contentItem)
        verify(page)
        compare(findNamed(page.header, "pageTitle").text, "Proxies")
        compare(page.model.status, "loading")
        compare(page.model.sortChoices, ["Default", "Alphabetically", "By delay", "By usage"])
        const grid = findNamed(page, "proxyGrid")
        verify(grid)
        page.width = 500
        compare(grid.columns, 1)
        page.width = 908  // 900 for the list after its margins
        compare(grid.columns, 3)
        verify(findNamed(page, "testDelayButton"))
    }

    function test_delayTextsAndColours_data() {
        return [
            { tag: "65000", delay: 65000, text: "65000", level: 3 },
            { tag: "65001", delay: 65001, text: "×", level: 3 },
            { tag: "799", delay: 799, text: "799", level: 1 },
            { tag: "800", delay: 800, text: "800", level: 2 },
            { tag: "1500", delay: 1500, text: "1500", level: 3 },
        ]
    }

    function test_delayTextsAndColours(data) {
        const tile = createTemporaryObject(tileComponent, testCase.Window.window.contentItem, {
            title: "s1", type: "vless", delayText: data.text, delayLevel: data.level })
        const label = findNamed(tile, "tileDelay")
        compare(label.text, data.text)
        verify(label.visible)
        const c = label.color
        if (data.level === 1) verify(c.g > c.r)
        if (data.level === 2) verify(c.r > c.b && c.g > c.b)
        if (data.level === 3) verify(c.r > c.g && c.r > c.b)
        compare(findNamed(tile, "tileTitle").font.family, "Emoji")
    }

    function test_untestedAndGroupTiles() {
        const tile = createTemporaryObject(tileComponent, testCase.Window.window.contentItem, {
            title: "auto", type: "urltest", isGroup: true, subtitle: "s<1>" })
        verify(!findNamed(tile, "tileDelay").visible)
        compare(findNamed(tile, "tileSubtitle").text, "urltest <small>(s&lt;1&gt;)</small>")
    }

    function test_flagsAndBadges() {
        // The image itself is not loaded here (the unit test finds it among the resources).
        compare(ProxyVisuals.flagSource("IR"), "qrc:/quarnvpn/flags/ir-shir.png")
        compare(ProxyVisuals.flagSource("de"), "qrc:/quarnvpn/flags/de.png")
        const none = createTemporaryObject(flagComponent, testCase.Window.window.contentItem, { countryCode: "" })
        verify(findNamed(none, "flagPlaceholder").visible)
        verify(!findNamed(none, "flagImage").visible)
        compare(none.Accessible.name, "Country")

        const hetzner = createTemporaryObject(badgeComponent, testCase.Window.window.contentItem,
                                              { organisation: "Hetzner Online" })
        compare(hetzner.width, 16)
        compare(hetzner.color.toString(), "#d50c2d")
        compare(hetzner.Accessible.name, "Organization Hetzner Online")
        const unknown = createTemporaryObject(badgeComponent, testCase.Window.window.contentItem,
                                              { organisation: "Example" })
        compare(unknown.width, 0)
        verify(!unknown.visible)
    }
}
