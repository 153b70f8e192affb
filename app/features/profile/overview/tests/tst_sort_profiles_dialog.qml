import QtQuick
import QtQuick.Controls
import QtTest
import QuarnVPN.Profiles

// The sort dialog over a fresh sort state: where it starts, and which taps change the key and
// which the mode.
TestCase {
    id: testCase
    name: "SortProfilesDialog"
    when: windowShown
    width: 500
    height: 600

    Component { id: sortComponent; ProfilesSortNotifier {} }
    Component { id: dialogComponent; SortProfilesDialog {} }

    function findNamed(item, name) {
        if (!item) return null
        if (item.objectName === name && item.visible !== false) return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findNamed(children[i], name)
            if (found) return found
        }
        if (item.contentItem && item.contentItem !== item) return findNamed(item.contentItem, name)
        return null
    }

    function test_startsRecentFirstAndKeepsTheModeOnAnotherKey() {
        const sort = createTemporaryObject(sortComponent, testCase)
        const dialog = createTemporaryObject(dialogComponent, testCase.Window.window.contentItem,
                                             { sort: sort })
        dialog.open()
        tryCompare(dialog, "opened", true)
        compare(dialog.title, "Sort by")
        const recent = findNamed(dialog.contentItem, "sort_lastUpdate")
        const byName = findNamed(dialog.contentItem, "sort_name")
        compare(findNamed(recent, "sortLabel").text, "Recently updated")
        compare(findNamed(byName, "sortLabel").text, "Alphabetically")
        verify(recent.highlighted)
        verify(!byName.highlighted)
        compare(findNamed(recent, "sortArrow").Accessible.name, "descending")
        tryCompare(findNamed(recent, "sortArrow"), "rotation", 180)

        mouseClick(byName)
        compare(sort.by, 1)
        verify(sort.descending)
        verify(byName.highlighted)
        compare(findNamed(byName, "sortArrow").Accessible.name, "descending")
        verify(dialog.opened)

        // The current key's row and its arrow flip the mode.
        mouseClick(findNamed(byName, "sortArrow"))
        verify(!sort.descending)
        tryCompare(findNamed(byName, "sortArrow"), "rotation", 0)
        mouseClick(byName)
        verify(sort.descending)
        compare(sort.by, 1)
        mouseClick(recent)
        compare(sort.by, 0)
        verify(sort.descending)
    }
}
