import QtQuick
import QtQuick.Controls
import QtTest
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget
import QuarnVPN.Theme

// The preference dialogs and the fixed rows, offscreen. The dialog service opens its dialogs on
// a host of the test's own, which keeps each dialog it makes so that the test can drive it.
TestCase {
    id: testCase
    name: "PreferenceDialogs"
    when: windowShown
    width: 800
    height: 700

    property Item container: null
    property var opened: null
    property var openedName: ""
    property var closed: []
    property var answers: []

    Component { id: containerComponent; Item { width: 800; height: 700 } }
    Component { id: inputComponent; SettingInputDialog {} }
    Component { id: pickerComponent; SettingPickerDialog {} }
    Component { id: sliderComponent; SettingsSliderDialog {} }
    Component { id: actionsComponent; QtObject { property int resets: 0; function reset() { resets++ } } }
    Component { id: localeTile; LocalePrefTile {} }
    Component { id: clipboardSource; TextField {} }
    Component { id: themeTile; ThemeModePrefTile {} }
    Component { id: closingTile; ClosingPrefTile {} }
    Component {
        id: columnComponent
        Column {
            property alias tile: analytics
            Rectangle { width: 100; height: 30 }
            EnableAnalyticsPrefTile { id: analytics }
            Rectangle { width: 100; height: 30 }
        }
    }

    // The host of the dialog service: makes the registered component and keeps it.
    Connections {
        target: DialogNotifier
        function onOpenRequested(id, name, args) {
            testCase.openedName = name
            const url = DialogNotifier.componentOf(name)
            if (url.toString() === "") {
                testCase.opened = { id: id, args: args }
                return
            }
            const properties = Object.assign({}, args)
            properties.titleText = properties.title
            delete properties.title
            const dialog = Qt.createComponent(url).createObject(testCase.container, properties)
            dialog.dialogClosed.connect((value, hasValue) => {
                DialogNotifier.finish(id, value, hasValue)
                dialog.destroy()
            })
            dialog.open()
            testCase.opened = dialog
        }
    }

    function initTestCase() {
        container = containerComponent.createObject(testCase.Window.window.contentItem)
        PreferenceRules.registerDialogs()
        DialogNotifier.host = container
    }

    function cleanup() {
        closed = []
        opened = null
        openedName = ""
        Tr.setLocale("en")
    }

    function openDialog(component, properties) {
        const dialog = createTemporaryObject(component, container, properties)
        dialog.dialogClosed.connect((value, hasValue) => testCase.closed.push({ value: value, hasValue: hasValue }))
        dialog.open()
        tryCompare(dialog, "opened", true)
        return dialog
    }

    function typeText(text) {
        for (let i = 0; i < text.length; ++i) keyClick(text[i])
    }

    function test_input_digits_only_and_ok() {
        const dialog = openDialog(inputComponent, { titleText: "Mixed port", initialText: "12334", digitsOnly: true })
        const field = findChild(dialog.contentItem, "settingInputField")
        compare(field.text, "12334")
        compare(field.placeholderText, "Mixed port")
        field.forceActiveFocus()
        field.selectAll()
        typeText("6a5b5,3-5 ")
        compare(field.text, "65535")
        // A pasted text keeps only its digits, the cursor after them.
        const source = createTemporaryObject(clipboardSource, container, { text: "8a0 x1" })
        source.selectAll()
        source.copy()
        field.forceActiveFocus()
        field.text = "9"
        field.cursorPosition = 0
        field.paste()
        compare(field.text, "8019")
        compare(field.cursorPosition, 3)
        field.text = "65535"
        mouseClick(findChild(dialog.footer, "settingInputOk"))
        tryVerify(() => closed.length === 1)
        compare(closed[0].value, "65535")
        compare(closed[0].hasValue, true)
    }

    function test_input_buttons_in_order_with_standard_labels() {
        const dialog = openDialog(inputComponent, { titleText: "Port", initialText: "1" })
        const reset = findChild(dialog.footer, "settingInputReset")
        const cancel = findChild(dialog.footer, "settingInputCancel")
        const ok = findChild(dialog.footer, "settingInputOk")
        compare(reset.text, "Reset")
        compare(cancel.text, "CANCEL")
        compare(ok.text, "OK")
        verify(reset.mapToItem(null, 0, 0).x < cancel.mapToItem(null, 0, 0).x)
        verify(cancel.mapToItem(null, 0, 0).x < ok.mapToItem(null, 0, 0).x)
        mouseClick(cancel)
        tryVerify(() => closed.length === 1)
        compare(closed[0].hasValue, false)
    }

    function test_input_reset_starts_the_reset_and_yields_nothing() {
        const actions = createTemporaryObject(actionsComponent, testCase)
        const dialog = openDialog(inputComponent, { titleText: "Port", initialText: "1", actions: actions })
        mouseClick(findChild(dialog.footer, "settingInputReset"))
        compare(actions.resets, 1)
        tryVerify(() => closed.length === 1)
        compare(closed[0].hasValue, false)
    }

    function test_input_enter_moves_focus_on() {
        const dialog = openDialog(inputComponent, { titleText: "Port", initialText: "1" })
        const field = findChild(dialog.contentItem, "settingInputField")
        field.forceActiveFocus()
        keyClick(Qt.Key_Return)
        verify(!field.activeFocus)
        compare(closed.length, 0)
    }

    function test_suggestions_follow_the_text() {
        const values = ["tcp://8.8.8.8", "tcp://1.1.1.1", "local"]
        const dialog = openDialog(inputComponent, { titleText: "DNS", initialText: "", possibleValues: values, digitsOnly: true })
        const field = findChild(dialog.contentItem, "settingInputField")
        const list = findChild(dialog.contentItem, "settingInputSuggestions")
        verify(list.visible)
        compare(dialog.suggestions, values)
        tryCompare(list, "count", 3)
        field.text = "local"
        compare(dialog.suggestions, ["local", "tcp://8.8.8.8", "tcp://1.1.1.1"])
        // Digits only does not apply beside suggestions.
        field.text = ""
        field.forceActiveFocus()
        typeText("tcp")
        compare(field.text, "tcp")
        compare(dialog.suggestions, ["tcp://8.8.8.8", "tcp://1.1.1.1"])
        // Picking one replaces the text.
        tryCompare(list, "count", 2)
        mouseClick(list.itemAtIndex(1))
        compare(field.text, "tcp://1.1.1.1")
    }

    function test_select_keys_move_focus_to_ok_then_enter_confirms() {
        const keys = [Qt.Key_Tab, Qt.Key_Return, Qt.Key_Enter, Qt.Key_Select]
        for (let i = 0; i < keys.length; ++i) {
            closed = []
            const dialog = openDialog(inputComponent, { titleText: "DNS", initialText: "local", possibleValues: ["local", "tcp://1.1.1.1"] })
            const field = findChild(dialog.contentItem, "settingInputField")
            const ok = findChild(dialog.footer, "settingInputOk")
            field.forceActiveFocus()
            keyClick(keys[i])
            verify(ok.activeFocus, "key " + keys[i])
            compare(field.text, "local")
            compare(closed.length, 0)
            keyClick(Qt.Key_Return)
            tryVerify(() => closed.length === 1)
            compare(closed[0].value, "local")
            dialog.destroy()
        }
    }

    function test_slider_ok_without_moving_yields_the_start_value() {
        const actions = createTemporaryObject(actionsComponent, testCase)
        const dialog = openDialog(sliderComponent, { titleText: "URL test interval", value: 10, actions: actions })
        const slider = findChild(dialog.contentItem, "settingsSlider")
        compare(slider.from, 1)
        compare(slider.to, 60)
        compare(slider.stepSize, 59 / 60)
        compare(findChild(dialog.footer, "settingsSliderCancel").text, "CANCEL")
        compare(findChild(dialog.footer, "settingsSliderOk").text, "OK")
        mouseClick(findChild(dialog.footer, "settingsSliderOk"))
        tryVerify(() => closed.length === 1)
        compare(closed[0].value, 10)
        compare(closed[0].hasValue, true)
    }

    function test_slider_vertical_arrows_never_change_the_value() {
        const dialog = openDialog(sliderComponent, { titleText: "URL test interval", value: 10 })
        const slider = findChild(dialog.contentItem, "settingsSlider")
        slider.forceActiveFocus()
        keyClick(Qt.Key_Up)
        verify(slider.activeFocus)
        compare(dialog.current, 10)
        compare(slider.value, 10)
        // A value set with the pointer is one of the stops 1 + k * 59 / 60.
        mouseClick(slider, slider.leftPadding + slider.availableWidth * 0.37, slider.height / 2)
        verify(dialog.current !== 10)
        const k = Math.round((dialog.current - 1) * 60 / 59)
        fuzzyCompare(dialog.current, 1 + k * 59 / 60, 1e-9)
        const moved = dialog.current
        slider.forceActiveFocus()
        keyClick(Qt.Key_Down)
        verify(!slider.activeFocus)
        compare(dialog.current, moved)
    }

    function test_slider_reset_and_cancel_yield_nothing() {
        const actions = createTemporaryObject(actionsComponent, testCase)
        let dialog = openDialog(sliderComponent, { titleText: "t", value: 5, actions: actions })
        mouseClick(findChild(dialog.footer, "settingsSliderReset"))
        compare(actions.resets, 1)
        tryVerify(() => closed.length === 1)
        dialog = openDialog(sliderComponent, { titleText: "t", value: 5, actions: actions })
        mouseClick(findChild(dialog.footer, "settingsSliderCancel"))
        tryVerify(() => closed.length === 2)
        verify(!closed[0].hasValue && !closed[1].hasValue)
        compare(actions.resets, 1)
    }

    function test_picker_flags() {
        const options = ["Iran (ir)", "China (cn)", "Other", "(cn) China"]
        const dialog = openDialog(pickerComponent, { titleText: "Region", options: options, selectedIndex: 2, showFlag: true })
        tryVerify(() => findChild(dialog.contentItem, "pickerRow_1") !== null)
        const china = findChild(dialog.contentItem, "pickerRow_1")
        const flag = findChild(china, "flag_cn")
        verify(flag !== null)
        compare(flag.width, 32)
        compare(flag.height, 32)
        verify(findChild(findChild(dialog.contentItem, "pickerRow_0"), "flag_ir") !== null)
        compare(findChild(findChild(dialog.contentItem, "pickerRow_2"), "flag_"), null)
        compare(findChild(dialog.contentItem, "pickerRow_3").flagCode, "")
        verify(findChild(dialog.contentItem, "pickerRow_2").checked)
        verify(!china.checked)
        mouseClick(china)
        tryVerify(() => closed.length === 1)
        compare(closed[0].value, 1)
        compare(closed[0].hasValue, true)
    }

    function test_picker_without_flags_and_its_buttons() {
        const actions = createTemporaryObject(actionsComponent, testCase)
        let dialog = openDialog(pickerComponent, { titleText: "Region", options: ["China (cn)"], showFlag: false, actions: actions })
        tryVerify(() => findChild(dialog.contentItem, "pickerRow_0") !== null)
        compare(findChild(findChild(dialog.contentItem, "pickerRow_0"), "flag_cn"), null)
        compare(findChild(dialog.footer, "settingPickerCancel").text, "Cancel")
        compare(findChild(dialog.footer, "settingPickerReset").text, "Reset")
        mouseClick(findChild(dialog.footer, "settingPickerReset"))
        compare(actions.resets, 1)
        tryVerify(() => closed.length === 1)
        compare(closed[0].hasValue, false)
    }

    function test_language_row() {
        const tile = createTemporaryObject(localeTile, container)
        compare(findChild(tile, "tileTitle").text, "Language")
        compare(tile.subtitle, "English")
        mouseClick(tile)
        tryVerify(() => openedName === "settingPicker" && opened !== null)
        const picker = opened
        compare(picker.titleText, "Language")
        compare(picker.options, Tr.localeNames)
        compare(picker.options.length, 11)
        compare(picker.options[0], "English")
        compare(picker.showFlag, false)
        compare(picker.selectedIndex, 0)
        tryVerify(() => findChild(picker.contentItem, "pickerRow_3") !== null)
        mouseClick(findChild(picker.contentItem, "pickerRow_3"))
        tryCompare(Tr, "locale", "fa")
        compare(tile.subtitle, Tr.localeNames[3])
        // Reset chooses English.
        mouseClick(tile)
        tryVerify(() => opened !== picker && opened !== null)
        compare(opened.selectedIndex, 3)
        mouseClick(findChild(opened.footer, "settingPickerReset"))
        tryCompare(Tr, "locale", "en")
    }

    function test_theme_row() {
        Theme.mode = "dark"
        const tile = createTemporaryObject(themeTile, container)
        compare(tile.title, "Theme mode")
        compare(tile.subtitle, "Dark mode")
        mouseClick(tile)
        tryVerify(() => opened !== null)
        compare(opened.options, ["System default", "Light mode", "Dark mode", "Black mode"])
        compare(opened.selectedIndex, 2)
        tryVerify(() => findChild(opened.contentItem, "pickerRow_3") !== null)
        mouseClick(findChild(opened.contentItem, "pickerRow_3"))
        tryCompare(Theme, "mode", "black")
        compare(tile.subtitle, "Black mode")
        opened = null
        mouseClick(tile)
        tryVerify(() => opened !== null)
        mouseClick(findChild(opened.footer, "settingPickerReset"))
        tryCompare(Theme, "mode", "system")
        compare(tile.subtitle, "System default")
    }

    function test_closing_row() {
        const tile = createTemporaryObject(closingTile, container)
        compare(tile.title, "Action at closing")
        compare(tile.subtitle, "Ask each time")
        mouseClick(tile)
        tryVerify(() => openedName === "actionAtClosing" && opened !== null)
        compare(opened.args.current, "ask")
        DialogNotifier.finish(opened.id, "hide", true)
        tryCompare(ClosingActionPreference, "action", "hide")
        compare(tile.subtitle, "Hide")
        opened = null
        mouseClick(tile)
        tryVerify(() => opened !== null)
        DialogNotifier.finish(opened.id)
        compare(ClosingActionPreference.action, "hide")
    }

    function test_analytics_row_takes_no_room() {
        const column = createTemporaryObject(columnComponent, container)
        compare(column.tile.width, 0)
        compare(column.tile.height, 0)
        compare(column.height, 60)
    }
}
