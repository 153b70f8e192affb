import QtQuick
import QtQuick.Controls
import QtTest
import QuarnVPN.JsonEditor
import QuarnVPN.Shortcut

// The editor offscreen: a fresh editor per case over a small engine configuration.
TestCase {
    id: testCase
    name: "JsonEditor"
    when: windowShown
    width: 900
    height: 700

    readonly property string config: JSON.stringify({
        log: { level: "warn", output: "box.log" },
        outbounds: [
            { type: "selector", tag: "select", outbounds: ["a", "b"] },
            { type: "vless", tag: "v", level: "info", server_port: 443 }
        ],
        endpoints: []
    })

    Component {
        id: editorComponent
        JsonEditor {
            width: testCase.width
            height: testCase.height
        }
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }

    function makeEditor() {
        const editor = createTemporaryObject(editorComponent, testCase.Window.window.contentItem,
                                             { initialText: config })
        verify(editor)
        waitForRendering(editor)
        return editor
    }
    function rowOf(editor, pathText) {
        const tree = editor.tree
        for (let i = 0; i < tree.count; ++i) {
            const item = tree.itemAtIndex(i)
            if (item && item.pathText === pathText) return item
        }
        return null
    }

    function test_editsWithinTheDelayGiveOneChange() {
        const editor = makeEditor()
        const spy = createTemporaryObject(spyComponent, testCase,
                                          { target: editor, signalName: "documentChanged" })
        const state = editor.editorState
        state.toggle(1)  // log
        state.commitValueText(2, "info")
        state.commitValueText(3, "first.log")
        // The third edit through the field: click, type, leave.
        const output = rowOf(editor, "[config, log, output]")
        verify(output)
        const field = findChild(output, "valueField")
        mouseClick(findChild(field, "shownText"))
        tryVerify(() => field.isEditing)
        const input = findChild(field, "input")
        tryVerify(() => input && input.activeFocus)
        input.selectAll()
        keyClick(Qt.Key_X)
        keyClick(Qt.Key_Period)
        keyClick(Qt.Key_L)
        keyClick(Qt.Key_O)
        keyClick(Qt.Key_G)
        findChild(editor, "searchField").forceActiveFocus()
        tryCompare(spy, "count", 1, 3000)
        wait(700)
        compare(spy.count, 1)
        const document = JSON.parse(spy.signalArguments[0][0])
        compare(document.log.level, "info")
        compare(document.log.output, "x.log")
        compare(Object.keys(document), ["log", "outbounds", "endpoints"])
    }

    function test_outboundListMenuOffersTheTemplatesOnly() {
        const editor = makeEditor()
        const outbounds = rowOf(editor, "[config, outbounds]")
        verify(outbounds)
        mouseClick(findChild(outbounds, "menuButton"))
        const menu = editor.nodeMenu
        tryVerify(() => menu.opened)
        const texts = []
        for (let i = 0; i < menu.count; ++i) texts.push(menu.itemAt(i).text || "-")
        compare(texts.length, 19)
        compare(texts[0], "Append")
        verify(!menu.itemAt(0).enabled)
        compare(texts.slice(1, 17), ["xray", "warp", "mieru", "naive", "dnstt", "vless", "vmess",
                                     "trojan", "hysteria", "hysteria2", "shadowsocks", "socks",
                                     "http", "wireguard", "tuic", "ssh"])
        verify(texts.indexOf("Delete") < 0)
        menu.itemAt(16).triggered()
        tryCompare(editor.editorState, "count", 7)
        compare(JSON.parse(editor.editorState.copyData()).outbounds[2].tag, "ssh-out")
        menu.close()
    }

    function test_unknownTypeShowsTheChoiceHint() {
        const editor = makeEditor()
        const outbound = rowOf(editor, "[config, outbounds, 0]")
        mouseClick(findChild(outbound, "arrow"))
        let type = null
        tryVerify(() => (type = rowOf(editor, "[config, outbounds, 0, type]")) !== null)
        const box = findChild(findChild(type, "valueField"), "choiceBox")
        verify(box.visible)
        compare(box.displayText, "Select .type")
        compare(box.count, 20)
    }

    function test_searchHighlightsEveryMemberOfTheMatchedName() {
        const editor = makeEditor()
        editor.editorState.expandAll()
        const search = findChild(editor, "searchField")
        search.forceActiveFocus()
        tryVerify(() => search.activeFocus)
        keyClick(Qt.Key_W)
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_R)
        keyClick(Qt.Key_N)
        tryCompare(editor.editorState, "resultCount", 1, 3000)
        const count = findChild(editor, "resultCount")
        verify(count.visible)
        compare(count.text, "1 results")
        for (const path of ["[config, log, level]", "[config, outbounds, 1, level]"]) {
            const row = rowOf(editor, path)
            verify(row, path)
            verify(findChild(row, "nameField").highlighted, path)
        }
        verify(!findChild(rowOf(editor, "[config, log, output]"), "nameField").highlighted)
    }

    function test_textWithMissingBraceShowsTheErrorAndCopiesTheLastDocument() {
        const editor = makeEditor()
        editor.editorState.editor = "text"
        const area = editor.textArea
        compare(area.text, editor.editorState.text)
        area.text = area.text.slice(0, area.text.length - 1)  // the closing brace
        tryVerify(() => editor.editorState.hasError, 3000)
        compare(editor.border.width, 2)
        compare(editor.border.color, Qt.color("red"))
        verify(findChild(editor, "errorLine").visible)
        mouseClick(findChild(editor, "copyButton"))
        const copied = PasteIntent.clipboardText()
        compare(JSON.parse(copied), JSON.parse(config))
        verify(copied.indexOf("\n \"log\": {") >= 0)
        // Back to the tree: the last document that decoded.
        editor.editorState.editor = "tree"
        compare(editor.editorState.count, 6)
    }

    function test_rebuildsKeepTheScrollPosition() {
        const editor = makeEditor()
        const state = editor.editorState
        for (let i = 0; i < 30; ++i) state.select(2, "wireguard")  // [config, outbounds]
        state.expandAll()
        waitForRendering(editor)
        editor.tree.contentY = 3000
        waitForRendering(editor)
        const y = editor.tree.contentY
        state.toggle(state.count - 3)
        waitForRendering(editor)
        compare(editor.tree.contentY, y)
    }

    function test_searchScrollsTheResultTwoRowsBelowTheTop() {
        const editor = makeEditor()
        const state = editor.editorState
        for (let i = 0; i < 30; ++i) state.select(2, "wireguard")
        editor.searchDelay = 0
        state.search("mtu")
        tryCompare(state, "resultCount", 30)
        // [config, outbounds, 2, mtu] is row 20: its parents opened, the view at 20 * 30 - 90.
        tryCompare(editor.tree, "contentY", 510, 2000)
        state.previous()  // the last result, near the end: held within the range
        const bottom = () => editor.tree.contentHeight - editor.tree.height
        tryVerify(() => Math.abs(editor.tree.contentY - bottom()) < 1, 2000)
    }

    function test_newMemberOpensItsNameForTyping() {
        const editor = makeEditor()
        const state = editor.editorState
        state.toggle(1)  // log
        state.select(1, "bool")
        let row = null
        tryVerify(() => (row = rowOf(editor, "[config, log, new_key_added]")) !== null)
        const name = findChild(row, "nameField")
        verify(name.isEditing)
        compare(name.text, "")
        const input = findChild(name, "input")
        tryVerify(() => input && input.activeFocus)
        keyClick(Qt.Key_O)
        keyClick(Qt.Key_N)
        findChild(editor, "searchField").forceActiveFocus()
        let on = null
        tryVerify(() => (on = rowOf(editor, "[config, log, on]")) !== null)
        compare(JSON.parse(state.copyData()).log, { level: "warn", output: "box.log", on: false })
        // A true/false value changes through its check box only.
        const box = findChild(findChild(on, "valueField"), "checkBox")
        verify(box)
        compare(box.text, "false")
        mouseClick(box)
        tryCompare(box, "text", "true")
        compare(JSON.parse(state.copyData()).log.on, true)
    }

    function test_editorSwitchLaysTheDocumentOut() {
        const editor = makeEditor()
        const toggle = findChild(editor, "editorSwitch")
        compare(toggle.text, "tree \u25BE")
        verify(findChild(editor, "searchField").visible)
        verify(!findChild(editor, "formatButton").visible)
        editor.editorState.editor = "text"
        compare(toggle.text, "text \u25BE")
        verify(!findChild(editor, "searchField").visible)
        verify(findChild(editor, "formatButton").visible)
        verify(editor.textArea.text.startsWith("{\n  \"log\":   {\n"))
    }

    function test_alwaysLeftToRight() {
        const editor = makeEditor()
        verify(editor.LayoutMirroring.enabled === false)
        verify(editor.LayoutMirroring.childrenInherit)
    }
}
