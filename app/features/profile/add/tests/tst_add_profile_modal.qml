import QtQuick
import QtQuick.Controls
import QtTest
import QuarnVPN.AddProfile

// The add sheet offscreen without a bound add notifier: its pages, tiles and switch, and the
// manual form's checks and interval text.
TestCase {
    id: testCase
    name: "AddProfileModal"
    when: windowShown
    width: 500
    height: 700

    Component { id: sheetComponent; AddProfileModal { width: 500; height: implicitHeight } }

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

    function test_optionsPage() {
        const sheet = createTemporaryObject(sheetComponent, testCase.Window.window.contentItem)
        verify(sheet)
        compare(sheet.page, "options")
        verify(findNamed(sheet, "addProfileOptions").visible)
        compare(findNamed(sheet, "add_from_clipboard_button").contentItem.children[1].text,
                "Clipboard")
        compare(findNamed(sheet, "add_manually_button").contentItem.children[1].text, "Manually")
        verify(findNamed(sheet, "help"))
        // The free switch shows the free list (empty without a bound list) and hides it again.
        const free = findNamed(sheet, "free")
        compare(free.checked, false)
        compare(findNamed(sheet, "freeBtns"), null)
        mouseClick(free)
        compare(sheet.freeShown, true)
        verify(findNamed(sheet, "freeBtns"))
        compare(findNamed(sheet, "freeMessage").text, "Failed to load the profile")
        mouseClick(free)
        compare(sheet.freeShown, false)
        compare(findNamed(sheet, "freeBtns"), null)
    }

    function test_manualForm() {
        const sheet = createTemporaryObject(sheetComponent, testCase.Window.window.contentItem)
        mouseClick(findNamed(sheet, "add_manually_button"))
        compare(sheet.page, "manual")
        verify(findNamed(sheet, "addProfileManual").visible)
        verify(!findNamed(sheet, "nameError").visible)
        mouseClick(findNamed(sheet, "manualAdd"))
        verify(findNamed(sheet, "nameError").visible)
        compare(findNamed(sheet, "nameError").text, "Name is required")
        compare(findNamed(sheet, "urlError").text, "Invalid URL")
        findNamed(sheet, "nameField").text = "Home"
        findNamed(sheet, "urlField").text = "https://sub.example.com/s"
        verify(!findNamed(sheet, "nameError").visible)
        verify(!findNamed(sheet, "urlError").visible)
        findNamed(sheet, "urlField").text = "ftp://nohost"
        verify(findNamed(sheet, "urlError").visible)

        const slider = findNamed(sheet, "intervalSlider")
        compare(slider.from, 0)
        compare(slider.to, 96)
        const cases = [[0, "Auto"], [5, "5 hours"], [30, "1 day 6 hours"], [48, "2 days "]]
        for (const [hours, text] of cases) {
            slider.value = hours
            compare(findNamed(sheet, "intervalText").text, text)
        }
        // The section closes while automatic updates are off.
        mouseClick(findNamed(sheet, "disableAutoUpdate"))
        tryCompare(findNamed(sheet, "intervalSection"), "height", 0)

        mouseClick(findNamed(sheet, "manualClose"))
        compare(sheet.page, "options")
    }

    function test_everySheetStartsOnTheOptionsPage() {
        const first = createTemporaryObject(sheetComponent, testCase.Window.window.contentItem)
        mouseClick(findNamed(first, "add_manually_button"))
        compare(first.page, "manual")
        first.destroy()
        const second = createTemporaryObject(sheetComponent, testCase.Window.window.contentItem)
        compare(second.page, "options")
    }
}
