// The shell plugins the UI calls, within the window's capability.
import { invoke } from './core';

// A value that lives in the shell, known to the page by its id.
export class Resource {
  constructor(readonly rid: number) {}

  close(): Promise<void> {
    return invoke<void>('plugin:resources|close', { rid: this.rid });
  }
}

export class Image extends Resource {
  static async new(rgba: Uint8Array | number[], width: number, height: number): Promise<Image> {
    const rid = await invoke<number>('plugin:image|new', { rgba: Array.from(rgba), width, height });
    return new Image(rid);
  }

  static async fromBytes(bytes: Uint8Array | number[] | ArrayBuffer): Promise<Image> {
    const list = bytes instanceof ArrayBuffer ? Array.from(new Uint8Array(bytes)) : Array.from(bytes);
    const rid = await invoke<number>('plugin:image|from_bytes', { bytes: list });
    return new Image(rid);
  }

  static async fromPath(path: string): Promise<Image> {
    const rid = await invoke<number>('plugin:image|from_path', { path });
    return new Image(rid);
  }

  async rgba(): Promise<Uint8Array> {
    const bytes = await invoke<number[] | Uint8Array>('plugin:image|rgba', { rid: this.rid });
    return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  }

  size(): Promise<{ width: number; height: number }> {
    return invoke<{ width: number; height: number }>('plugin:image|size', { rid: this.rid });
  }
}

// How an image-valued argument travels.
export function imageArg(value: unknown): unknown {
  if (value === undefined || value === null) return null;
  if (typeof value === 'string') return value;
  if (value instanceof Resource) return value.rid;
  return value;
}

export async function readClipboardImage(): Promise<Image> {
  const rid = await invoke<number>('plugin:clipboard-manager|read_image');
  return new Image(rid);
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { options });
}

// Opens a web address in the user's browser; should the shell refuse, a new
// browser window of the web view itself is the fallback.
export async function openExternalUrl(url: string, withApp?: string): Promise<void> {
  try {
    await invoke('plugin:opener|open_url', { url, with: withApp });
  } catch {
    window.open(url, '_blank');
  }
}
