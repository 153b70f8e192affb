import QtQuick
import QtQuick.Controls
import QtTest
import QuarnVPN.App
import QuarnVPN.Theme
import QuarnVPN.Router
import QuarnVPN.AdaptiveLayout
import QuarnVPN.Dialogs
import QuarnVPN.BottomSheets
import QuarnVPN.Notification
import QuarnVPN.Localization

// The shell as a whole, offscreen: one root for every case, the sheet service's requests
// recorded, the core's set-up counted.
TestCase {
    id: testCase
    name: "AppShell"
    when: windowShown
    width: 1000
    height: 700

    readonly property var router: GoRouterNotifer.router
    property var sheets: []
    property int coreInits: 0
    property var root: null

    Connections {
        target: BottomSheetsNotifier
        function onOpenRequested(id, name, args) {
            testCase.sheets.push({ name: name, url: args.url, external: args.external })
        }
    }
    Connections {
        target: AppShell
        function onCoreInitRequested() { testCase.coreInits++ }
    }

    // The test case itself is never visible, the window's content item is.
    property Item container: null
    Component { id: containerComponent; Item { width: 1000; height: 700 } }
    Component { id: appComponent; App {} }
    Component { id: fieldComponent; TextField {} }
    Component { id: splashComponent; SplashScreen { width: 400; height: 300 } }
    Component { id: panelComponent; Rectangle { objectName: "statsPanel"; implicitHeight: 40 } }
    Component {
        id: menuComponent
        AdaptiveMenu {
            builder: Button {
                objectName: "menuOpener"
                property var toggle
                text: "more"
                onClicked: toggle()
            }
        }
    }

    function initTestCase() {
        PageRegistry.registerPage("LogsPage", Qt.resolvedUrl("FocusPage.qml"))
        router.introCompleted = true
        container = containerComponent.createObject(testCase.Window.window.contentItem)
        root = appComponent.createObject(container, {})
        verify(root)
        tryCompare(router, "loading", false)
    }

    function init() {
        container.width = 1000
        GoRouterNotifer.setHasAnyProfile(false)
        router.introCompleted = true
        tryCompare(router, "isMobile", false)
        router.go("/home")
        sheets = []
    }

    function find(name) {
        const item = findChild(testCase.Window.window.contentItem, name)
        verify(item, name)
        return item
    }

    function destinationTexts() {
        return router.destinations.map(d => find("destination_" + d.key).text)
    }

    function test_intro_gate_and_the_link_it_keeps() {
        router.introCompleted = false
        router.go("/settings")
        compare(router.location, "/intro")
        const link = "vless://id@example.com:443?type=ws&path=/a+b#Name%20one"
        router.deliverLink(link)
        compare(router.location, "/intro?url=" + encodeURIComponent(link))
        compare(router.pendingLink, "")
        wait(20)
        compare(sheets.length, 0)

        router.introCompleted = true
        compare(router.location, "/home")
        tryCompare(sheets, "length", 1)
        compare(sheets[0].name, "addProfile")
        compare(sheets[0].url, link)
        verify(sheets[0].external)
        compare(router.pendingLink, "")
    }

    function test_url_parameter_opens_the_sheet() {
        router.go("/home?url=" + encodeURIComponent("ss://YWVz@h:1#x"))
        compare(router.location, "/home")
        tryCompare(sheets, "length", 1)
        compare(sheets[0].url, "ss://YWVz@h:1#x")
    }

    function test_rail_and_bottom_bar() {
        compare(destinationTexts(), ["Home", "Settings", "Logs", "About"])
        GoRouterNotifer.setHasAnyProfile(true)
        compare(destinationTexts(), ["Home", "Profiles", "Settings", "Logs", "About"])
        container.width = 500
        tryCompare(router, "isMobile", true)
        compare(destinationTexts(), ["Home", "Settings"])
    }

    // Under a right-to-left locale the rail moves to the right edge with the sections beside it
    // on its left, and its labels follow each change of locale.
    function test_rail_follows_the_locale() {
        const navigation = find("navigationScope")
        const sections = find("sections")
        const cases = [
            { locale: "ar", rightToLeft: true },
            { locale: "fa", rightToLeft: true },
            { locale: "en", rightToLeft: false },
        ]
        for (const c of cases) {
            verify(Tr.setLocale(c.locale))
            tryCompare(Tr, "locale", c.locale)
            const expected = router.destinations.map(d => Tr.lookup(d.labelKey))
            tryVerify(() => JSON.stringify(destinationTexts()) === JSON.stringify(expected), 5000,
                      c.locale)
            if (c.locale !== "en") verify(expected[0] !== "Home", c.locale)
            const rail = navigation.mapToItem(root, 0, 0).x
            const page = sections.mapToItem(root, 0, 0).x
            if (c.rightToLeft) {
                compare(rail + navigation.width, root.width, c.locale)
                compare(page, 0, c.locale)
                compare(page + sections.width, rail, c.locale)
            } else {
                compare(rail, 0, c.locale)
                compare(page, navigation.width, c.locale)
                compare(page + sections.width, root.width, c.locale)
            }
        }
        container.width = 500
        tryCompare(router, "isMobile", true)
        verify(Tr.setLocale("ar"))
        tryCompare(Tr, "locale", "ar")
        // The bottom bar spans the width under the sections either way.
        compare(navigation.mapToItem(root, 0, 0).x, 0)
        compare(navigation.width, root.width)
        compare(navigation.mapToItem(root, 0, 0).y + navigation.height, root.height)
        compare(sections.mapToItem(root, 0, 0).y + sections.height, navigation.mapToItem(root, 0, 0).y)
        verify(Tr.setLocale("en"))
        tryCompare(Tr, "locale", "en")
    }

    function test_shrinking_on_about_goes_home() {
        router.go("/about")
        compare(router.routeName, "about")
        container.width = 500
        tryCompare(router, "routeName", "home")
        verify(!router.error)
    }

    function test_back_on_the_settings_root_goes_home() {
        router.go("/settings/general")
        verify(router.back())
        compare(router.location, "/settings")
        verify(router.back())
        compare(router.routeName, "home")
    }

    function test_arrows_hand_the_focus_over_at_the_edges() {
        router.go("/logs")
        const first = find("firstButton")
        first.forceActiveFocus()
        const navigation = find("navigationScope")
        keyClick(Qt.Key_Right)
        verify(find("secondButton").activeFocus, "a move inside the page stays there")
        keyClick(Qt.Key_Left)
        verify(first.activeFocus)
        keyClick(Qt.Key_Left)
        verify(navigation.activeFocus, "the page's edge hands the focus to the rail")
        keyClick(Qt.Key_Right)
        verify(!navigation.activeFocus, "the rail hands it back to the page")
        verify(find("scope_logs").activeFocus)
    }

    function copyToClipboard(text) {
        const field = createTemporaryObject(fieldComponent, root, { text: text })
        field.selectAll()
        field.copy()
        field.destroy()
    }

    function test_paste_opens_the_add_profile_sheet() {
        const link = "trojan://secret@example.com:443#office"
        copyToClipboard(link)
        find("firstButton")  // any control of the page holds the focus, not a text field
        router.go("/home")
        root.forceActiveFocus()
        keyClick(Qt.Key_V, Qt.ControlModifier)
        tryCompare(sheets, "length", 1)
        compare(sheets[0].url, link)
        verify(!sheets[0].external)
    }

    function test_paste_in_a_text_field_pastes() {
        copyToClipboard("hello")
        router.go("/logs")
        const field = find("pageField")
        field.forceActiveFocus()
        keyClick(Qt.Key_V, Qt.ControlModifier)
        compare(field.text, "hello")
        wait(20)
        compare(sheets.length, 0)
    }

    function test_second_error_toast_replaces_the_first() {
        InAppNotificationController.showErrorToast("first failure")
        InAppNotificationController.showErrorToast("second failure")
        const column = find("toastColumn")
        const toasts = []
        for (let i = 0; i < column.children.length; ++i)
            if (column.children[i].objectName === "toast") toasts.push(column.children[i])
        compare(toasts.length, 1)
        compare(toasts[0].text, "second failure")
        verify(toasts[0].visible)
    }

    function test_alert_body_is_redacted() {
        let closed = false
        DialogNotifier.showCustomAlert("Import failed",
                                       "could not read vless://0b8f@example.com:443?security=reality",
                                       () => { closed = true })
        const body = find("alertBody")
        compare(body.text, "[REDACTED sensitive payload]")
        compare(body.horizontalAlignment, Text.AlignLeft)
        mouseClick(find("alertOk"))
        tryVerify(() => closed)
    }

    function test_confirmation_dismissed_outside_is_false() {
        let result = undefined
        DialogNotifier.show("confirmation", { title: "Delete", message: "Sure?" }, (v) => { result = v })
        const dialog = find("confirmationDialog")
        tryCompare(dialog, "opened", true)
        mouseClick(root, 5, 5)
        tryVerify(() => result === undefined && DialogNotifier.openCount === 0)
        DialogNotifier.show("confirmation", { title: "Delete", message: "Sure?" }, (v) => { result = v })
        mouseClick(find("confirmationPositive"))
        tryVerify(() => result === true)
    }

    function test_black_mode_background_is_pure_black() {
        Theme.mode = "black"
        wait(Theme.transitionDuration + 100)
        const image = grabImage(root)
        const x = root.width - 10, y = root.height / 2
        compare(image.red(x, y), 0)
        compare(image.green(x, y), 0)
        compare(image.blue(x, y), 0)
        Theme.mode = "light"
        wait(Theme.transitionDuration + 100)
        verify(grabImage(root).red(x, y) > 200)
    }

    function test_adaptive_menu_builds_entries_and_submenus() {
        let chosen = []
        const menu = createTemporaryObject(menuComponent, container, { items: [
            { title: "Edit", action: () => chosen.push("edit") },
            { title: "Share", subItems: [
                { title: "As link", action: () => chosen.push("link") },
                { title: "Deeper", subItems: [{ title: "As QR code", action: () => chosen.push("qr") }] },
            ] },
        ] })
        compare(menu.menu.count, 2)
        compare(menu.menu.itemAt(0).text, "Edit")
        const share = menu.menu.menuAt(1)
        verify(share)
        compare(share.title, "Share")
        compare(share.count, 2)
        compare(share.menuAt(1).itemAt(0).text, "As QR code")
        menu.menu.itemAt(0).triggered()
        share.menuAt(1).itemAt(0).triggered()
        compare(chosen, ["edit", "qr"])
    }

    function test_splash_screen() {
        const splash = createTemporaryObject(splashComponent, container)
        compare(find("splashText").text, "DNS поверх TLS")
        verify(find("splashMark").source.toString().endsWith("assets/images/quarnvpn_mark.png"))
        const image = grabImage(splash)
        compare(image.red(5, 5), 255)
        compare(image.green(5, 5), 255)
        compare(image.blue(5, 5), 255)
    }

    function test_rail_extends_with_the_statistics_panel_on_desktop() {
        root.statisticsPanel = panelComponent
        const home = find("destination_home")
        compare(home.display, AbstractButton.TextBesideIcon)
        verify(find("statsPanel").visible)
        container.width = 700
        tryCompare(home, "display", AbstractButton.IconOnly)
        compare(find("statisticsSlot").active, false)
        compare(router.isMobile, false)
        root.statisticsPanel = null
    }

    function test_sections_keep_their_pages() {
        router.go("/settings/general")
        const settings = find("scope_settings")
        compare(settings.depth, 2)
        mouseClick(find("destination_home"))
        compare(router.location, "/home")
        compare(settings.depth, 2)
        mouseClick(find("destination_settings"))
        compare(router.location, "/settings/general")
        mouseClick(find("destination_settings"))
        compare(router.location, "/settings")
        tryCompare(settings, "depth", 1)
    }

    function test_select_activates_and_meta_v_pastes() {
        router.go("/logs")
        const first = find("firstButton")
        first.forceActiveFocus()
        const clicks = first.clicks
        keyClick(Qt.Key_Select)
        compare(first.clicks, clicks + 1)
        copyToClipboard("ss://YWVz@h:1#meta")
        first.forceActiveFocus()
        keyClick(Qt.Key_V, Qt.MetaModifier)
        tryCompare(sheets, "length", 1)
        compare(sheets[0].url, "ss://YWVz@h:1#meta")
    }

    function toastItem() {
        const column = find("toastColumn")
        for (let i = 0; i < column.children.length; ++i)
            if (column.children[i].objectName === "toast") return column.children[i]
        return null
    }

    function test_toasts_sit_at_the_bottom_start_corner() {
        InAppNotificationController.showInfoToast("saved")
        let toast = toastItem()
        verify(toast)
        verify(toast.mapToItem(root, 0, 0).x < 100)
        verify(toast.mapToItem(root, 0, 0).y > root.height / 2)
        verify(Tr.setLocale("fa"))
        InAppNotificationController.showInfoToast("saved")
        tryVerify(() => toastItem() && toastItem().mapToItem(root, 0, 0).x + toastItem().width > root.width - 100)
        verify(Tr.setLocale("en"))
    }

    function test_resumed_runs_the_core_set_up_once() {
        const window = root.Window.window
        const before = coreInits
        window.hide()
        tryCompare(AppShell, "lifecycleState", "hidden")
        window.show()
        tryCompare(AppShell, "lifecycleState", "resumed")
        compare(coreInits, before + 1)
        window.requestActivate()
        wait(20)
        compare(coreInits, before + 1)
    }
}
