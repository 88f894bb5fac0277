// @ts-check
// Custom commands: the dialog that manages them on the server, and the palette that types
// one into the terminal. Shortcuts are recorded by pressing them and saved in the
// canonical form of shortcuts.js, so that the server's exact comparison finds conflicts.

import { api } from './api.js';
import { el, createDialog, setStatus, confirmAction } from './dom.js';
import { normalizeShortcut, reservedShortcutReason, shortcutFromEvent } from './shortcuts.js';
import { t } from './i18n.js';

export async function loadCommands() {
  const answer = await api('/api/custom-commands');
  return Array.isArray(answer?.commands) ? answer.commands : [];
}

// An input that records a shortcut when keys are pressed in it. Backspace or Delete on
// their own clear it; Tab keeps moving the focus and Esc closes the dialog. A key that
// the terminal needs is refused: `onRefused(reason)` says why, and the input keeps its
// value.
function shortcutInput(id, onRefused) {
  const input = el('input', {
    type: 'text', id, readOnly: true, placeholder: t('点击后按下快捷键'), autocomplete: 'off',
    'aria-describedby': `${id}-hint`,
  });
  input.addEventListener('keydown', (event) => {
    const plain = !event.ctrlKey && !event.altKey && !event.metaKey;
    if ((event.key === 'Tab' || event.key === 'Escape') && plain) return;
    event.preventDefault();
    if ((event.key === 'Backspace' || event.key === 'Delete') && plain) {
      input.value = '';
      onRefused('');
      return;
    }
    const shortcut = shortcutFromEvent(event);
    if (!shortcut) return;
    const reason = reservedShortcutReason(shortcut);
    if (reason) {
      onRefused(t('{reason}，不能用作快捷键。请换一个组合，例如 Ctrl+Alt+字母、Ctrl+Shift+字母或 F 键。', { reason }));
      return;
    }
    onRefused('');
    input.value = shortcut;
  });
  return input;
}

// The warning shown beside a stored command whose shortcut is reserved; null otherwise.
function reservedWarning(command) {
  const reason = reservedShortcutReason(command.shortcut);
  return reason ? el('span', { class: 'badge warn', title: reason, role: 'note' }, t('⚠️ {reason}，未绑定', { reason })) : null;
}

// The management dialog. `onChange(commands)` runs after every successful change.
/** @param {{onChange?: (commands: any[]) => void}} options */
export function createCommandManager({ onChange }) {
  let commands = [];
  let editingId = null;

  const list = el('ul', { class: 'command-list' });
  const name = el('input', { type: 'text', id: 'command-name', required: true, maxlength: 200 });
  const code = el('textarea', { id: 'command-code', rows: 3, required: true, spellcheck: false });
  const status = el('p', { class: 'status', role: 'alert', hidden: true });
  const shortcut = shortcutInput('command-shortcut', (reason) => setStatus(status, reason, 'error'));
  const autoExecute = el('input', { type: 'checkbox', id: 'command-auto-execute' });
  const formTitle = el('h3', {}, t('新建命令'));
  const saveButton = el('button', { type: 'submit', class: 'button primary' }, t('保存'));
  const cancelButton = el('button', { type: 'button', class: 'button', hidden: true }, t('取消编辑'));
  const form = el('form', { class: 'command-form' },
    formTitle,
    el('label', { class: 'field' }, el('span', {}, t('名称')), name),
    el('label', { class: 'field' }, el('span', {}, t('命令')), code),
    el('div', { class: 'grid-2' },
      el('div', { class: 'field' }, el('label', { for: 'command-shortcut' }, t('快捷键')),
        el('div', { class: 'inline-form' }, shortcut,
          el('button', { type: 'button', class: 'button', onclick: () => { shortcut.value = ''; } }, t('清除'))),
        el('span', { class: 'hint', id: 'command-shortcut-hint' }, t('Ctrl+字母、Esc、Tab 和方向键留给终端。'))),
      el('label', { class: 'checkbox' }, autoExecute, el('span', {}, t('输入后自动执行（回车）')))),
    status,
    el('div', { class: 'button-row' }, cancelButton, saveButton));

  const dialog = createDialog({ title: t('快捷命令'), className: 'commands-dialog', body: [list, form] });

  function startEdit(command) {
    editingId = command?.id ?? null;
    formTitle.textContent = command ? t('编辑命令：{name}', { name: command.name }) : t('新建命令');
    name.value = command?.name ?? '';
    code.value = command?.code ?? '';
    shortcut.value = command?.shortcut ?? '';
    autoExecute.checked = Boolean(command?.autoExecute);
    cancelButton.hidden = !command;
    setStatus(status, '');
    name.focus();
  }

  function renderList() {
    list.replaceChildren();
    if (!commands.length) {
      list.append(el('li', { class: 'empty' }, t('还没有快捷命令。')));
      return;
    }
    for (const command of commands) {
      list.append(el('li', { class: 'command-item', dataset: { id: command.id ?? '' } },
        el('div', { class: 'command-main' },
          el('strong', {}, command.name),
          command.shortcut ? el('kbd', {}, command.shortcut) : null,
          reservedWarning(command),
          command.autoExecute ? el('span', { class: 'badge' }, t('自动执行')) : null,
          el('code', { class: 'command-code' }, command.code)),
        el('div', { class: 'button-row' },
          el('button', { type: 'button', class: 'button small', onclick: () => startEdit(command) }, t('编辑')),
          el('button', {
            type: 'button', class: 'button small danger',
            onclick: async () => {
              if (!await confirmAction(t('删除命令“{name}”？', { name: command.name }), { confirmLabel: t('删除') })) return;
              try {
                await api(`/api/custom-commands/${encodeURIComponent(command.id)}`, { method: 'DELETE' });
                if (editingId === command.id) startEdit(null);
                await refresh();
              } catch (error) {
                setStatus(status, error.message, 'error');
              }
            },
          }, t('删除')))));
    }
  }

  async function refresh() {
    commands = await loadCommands();
    renderList();
    onChange?.(commands);
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const refusal = reservedShortcutReason(shortcut.value);
    if (refusal) {
      setStatus(status, t('{reason}，不能用作快捷键。请换一个或清除。', { reason: refusal }), 'error');
      shortcut.focus();
      return;
    }
    const body = {
      name: name.value,
      code: code.value,
      shortcut: normalizeShortcut(shortcut.value),
      autoExecute: autoExecute.checked,
    };
    saveButton.disabled = true;
    try {
      if (editingId) {
        await api(`/api/custom-commands/${encodeURIComponent(editingId)}`, { method: 'PUT', json: body });
      } else {
        await api('/api/custom-commands', { method: 'POST', json: body });
      }
      startEdit(null);
      await refresh();
      setStatus(status, t('已保存'), 'ok');
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      saveButton.disabled = false;
    }
  });
  cancelButton.addEventListener('click', () => startEdit(null));

  return {
    async open() {
      startEdit(null);
      dialog.showModal();
      try {
        await refresh();
      } catch (error) {
        setStatus(status, error.message, 'error');
      }
    },
    refresh,
  };
}

// The palette: pick a command by name (filter, arrows, Enter) and `run(command)` types it.
export function createCommandPalette({ getCommands, run, onManage }) {
  const filter = el('input', {
    type: 'search', id: 'palette-filter', placeholder: t('搜索命令…'), autocomplete: 'off',
    role: 'combobox', 'aria-label': t('搜索快捷命令'), 'aria-controls': 'palette-list', 'aria-expanded': 'true',
    'aria-autocomplete': 'list',
  });
  const list = el('ul', { class: 'palette-list', role: 'listbox', id: 'palette-list', 'aria-label': t('快捷命令') });
  const announcer = el('p', { class: 'visually-hidden', role: 'status', 'aria-live': 'polite' });
  // Outside the list box, which may only hold options.
  const empty = el('p', { class: 'empty', hidden: true });
  let visible = [];
  let selected = 0;

  const dialog = createDialog({
    title: t('快捷命令'),
    className: 'palette-dialog',
    body: [filter, list, empty, announcer],
    actions: onManage ? [el('button', { type: 'button', class: 'button', onclick: () => { dialog.close(); onManage(); } }, t('管理命令…'))] : [],
  });

  function choose(command) {
    dialog.close();
    run(command);
  }

  function render() {
    const query = filter.value.trim().toLowerCase();
    visible = getCommands().filter((c) => !query
      || c.name.toLowerCase().includes(query) || c.code.toLowerCase().includes(query));
    selected = Math.min(selected, Math.max(0, visible.length - 1));
    list.replaceChildren(...visible.map((command, index) => el('li', {
      class: index === selected ? 'palette-item selected' : 'palette-item',
      id: `palette-option-${index}`,
      role: 'option',
      'aria-selected': String(index === selected),
      onclick: () => choose(command),
    }, el('span', { class: 'palette-name' }, command.name),
    command.shortcut && !reservedShortcutReason(command.shortcut) ? el('kbd', {}, command.shortcut) : null,
    el('code', { class: 'command-code' }, command.code))));
    list.hidden = !visible.length;
    empty.hidden = Boolean(visible.length);
    empty.textContent = getCommands().length ? t('没有匹配的命令') : t('还没有快捷命令');
    // The focus stays in the filter; the active descendant and a live line tell screen
    // readers which command Enter would run.
    const current = visible[selected];
    if (current) filter.setAttribute('aria-activedescendant', `palette-option-${selected}`);
    else filter.removeAttribute('aria-activedescendant');
    announcer.textContent = current
      ? t('{name}，第 {index} 项，共 {count} 项', { name: current.name, index: selected + 1, count: visible.length })
      : (getCommands().length ? t('没有匹配的命令') : t('还没有快捷命令'));
  }

  filter.addEventListener('input', () => { selected = 0; render(); });
  filter.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      selected = (selected + step + visible.length) % Math.max(1, visible.length);
      render();
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (visible[selected]) choose(visible[selected]);
    }
  });

  return {
    open() {
      filter.value = '';
      selected = 0;
      render();
      dialog.showModal();
      filter.focus();
    },
    dialog,
  };
}
