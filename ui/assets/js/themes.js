// @ts-check
// Colour schemes of the terminal and the settings record the server keeps for them. The
// server stores the settings without reading them; their meaning lives here.

const ANSI_NAMES = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];

function scheme(label, base, normal, bright, isLight = false) {
  const colors = { ...base };
  ANSI_NAMES.forEach((name, i) => {
    colors[name] = normal[i];
    colors[`bright${name[0].toUpperCase()}${name.slice(1)}`] = bright[i];
  });
  return { label, colors, isLight };
}

const SOLARIZED_NORMAL = ['#073642', '#dc322f', '#859900', '#b58900', '#268bd2', '#d33682', '#2aa198', '#eee8d5'];
const SOLARIZED_BRIGHT = ['#002b36', '#cb4b16', '#586e75', '#657b83', '#839496', '#6c71c4', '#93a1a1', '#fdf6e3'];

export const THEMES = {
  onedark: scheme('One Dark',
    { background: '#282c34', foreground: '#abb2bf', cursor: '#528bff', selectionBackground: '#3e4451' },
    ['#1e2127', '#e06c75', '#98c379', '#d19a66', '#61afef', '#c678dd', '#56b6c2', '#abb2bf'],
    ['#5c6370', '#e06c75', '#98c379', '#d19a66', '#61afef', '#c678dd', '#56b6c2', '#ffffff']),
  dracula: scheme('Dracula',
    { background: '#282a36', foreground: '#f8f8f2', cursor: '#f8f8f2', selectionBackground: '#44475a' },
    ['#21222c', '#ff5555', '#50fa7b', '#f1fa8c', '#bd93f9', '#ff79c6', '#8be9fd', '#f8f8f2'],
    ['#6272a4', '#ff6e6e', '#69ff94', '#ffffa5', '#d6acff', '#ff92df', '#a4ffff', '#ffffff']),
  monokai: scheme('Monokai',
    { background: '#272822', foreground: '#f8f8f2', cursor: '#f8f8f0', selectionBackground: '#49483e' },
    ['#272822', '#f92672', '#a6e22e', '#f4bf75', '#66d9ef', '#ae81ff', '#a1efe4', '#f8f8f2'],
    ['#75715e', '#f92672', '#a6e22e', '#f4bf75', '#66d9ef', '#ae81ff', '#a1efe4', '#f9f8f5']),
  nord: scheme('Nord',
    { background: '#2e3440', foreground: '#d8dee9', cursor: '#d8dee9', selectionBackground: '#434c5e' },
    ['#3b4252', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#88c0d0', '#e5e9f0'],
    ['#4c566a', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#8fbcbb', '#eceff4']),
  'solarized-dark': scheme('Solarized Dark',
    { background: '#002b36', foreground: '#839496', cursor: '#93a1a1', selectionBackground: '#073642' },
    SOLARIZED_NORMAL, SOLARIZED_BRIGHT),
  'solarized-light': scheme('Solarized Light',
    { background: '#fdf6e3', foreground: '#657b83', cursor: '#586e75', selectionBackground: '#eee8d5' },
    SOLARIZED_NORMAL, SOLARIZED_BRIGHT, true),
  'github-light': scheme('GitHub Light',
    { background: '#ffffff', foreground: '#24292f', cursor: '#044289', selectionBackground: '#c8e1ff' },
    ['#24292e', '#d73a49', '#28a745', '#dbab09', '#0366d6', '#5a32a3', '#0598bc', '#6a737d'],
    ['#959da5', '#cb2431', '#22863a', '#b08800', '#005cc5', '#5a32a3', '#3192aa', '#d1d5da'], true),
};

export const DEFAULT_THEME = 'onedark';

// The settings record as the server's defaults have it.
export const DEFAULT_SETTINGS = Object.freeze({
  theme: DEFAULT_THEME,
  fontSize: 14,
  backgroundOpacity: 0,
  backgroundImage: '',
  backgroundImageType: 'none',
  savedUrlImage: '',
  savedUploadImage: '',
});

export const FONT_SIZE_RANGE = Object.freeze({ min: 8, max: 32 });
// Opacity given to a newly chosen background image while the stored opacity is 0, which
// would leave it invisible.
export const FIRST_IMAGE_OPACITY = 30;

export function themeFor(name) {
  return THEMES[name] ?? THEMES[DEFAULT_THEME];
}

// Settings as the page uses them: every field present and in range, whatever the stored
// record holds (it may come from an older front end or a hand-edited file).
export function completeSettings(stored) {
  const settings = { ...DEFAULT_SETTINGS, ...(stored ?? {}) };
  if (!THEMES[settings.theme]) settings.theme = DEFAULT_THEME;
  const size = Number.parseInt(settings.fontSize, 10);
  settings.fontSize = Number.isFinite(size)
    ? Math.min(FONT_SIZE_RANGE.max, Math.max(FONT_SIZE_RANGE.min, size))
    : DEFAULT_SETTINGS.fontSize;
  const opacity = Number.parseInt(settings.backgroundOpacity, 10);
  settings.backgroundOpacity = Number.isFinite(opacity) ? Math.min(100, Math.max(0, opacity)) : 0;
  for (const field of ['backgroundImage', 'backgroundImageType', 'savedUrlImage', 'savedUploadImage']) {
    if (typeof settings[field] !== 'string') settings[field] = DEFAULT_SETTINGS[field];
  }
  if (!settings.backgroundImage) settings.backgroundImageType = 'none';
  return settings;
}

// xterm options for the settings. With a background image the terminal itself is
// transparent and the image layer behind it carries the theme's background colour.
export function terminalOptions(settings) {
  const colors = { ...themeFor(settings.theme).colors };
  const hasImage = Boolean(settings.backgroundImage);
  if (hasImage) colors.background = 'rgba(0, 0, 0, 0)';
  return { theme: colors, fontSize: settings.fontSize, allowTransparency: hasImage };
}
