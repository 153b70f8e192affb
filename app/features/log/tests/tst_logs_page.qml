import QtQuick
import QtQuick.Controls
import QtTest
import QuarnVPN.Log

// The logs page offscreen, without a bound log source: its bar, the pinned filter header and the
// loading placeholder.
TestCase {
    id: testCase
    name: "LogsPage"
    when: windowShown
    width: 600
    height: 400

    Component { id: pageComponent; LogsPage { width: 600; height: 400 } }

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

    function test_barAndHeader() {
        const page = createTemporaryObject(pageComponent, testCase.Window.window.contentItem)
        verify(page)
        compare(findNamed(page.header, "pageTitle").text, "Logs")
        const filter = findNamed(page, "filterField")
        verify(filter)
        compare(filter.placeholderText, "Filter")
        const levels = findNamed(page, "levelBox")
        compare(levels.entries.length, 5)
        compare(levels.entries[0], "All")
        compare(levels.entries[4], "warn")
        verify(levels.text.startsWith("All"))
        levels.clicked()
        tryCompare(levels.menu, "opened", true)
        compare(levels.menu.count, 5)
        compare(levels.menu.itemAt(3).text, "info")
        verify(levels.menu.itemAt(0).checked)
        levels.menu.close()
        compare(page.model.status, "loading")
        compare(page.model.levelChoices, ["trace", "debug", "info", "warn"])
        verify(!findNamed(page, "logList"))
    }
}
