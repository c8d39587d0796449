// The images the composer carries with its next message: attached from a
// file, picked through the backend's dialog or pasted. A preview's object
// URL lives as long as its attachment.
import { type ClipboardEvent, useCallback, useState } from 'react';

import type { ContentPart } from '../api/types';

export type ImagePart = Extract<ContentPart, { type: 'image' }>;

export interface Attachment {
  part: ImagePart;
  previewUrl: string;
}

export type ImageResult = { error: string } | { part: ImagePart } | Record<string, never>;

export interface ImageSources {
  onAttachImage?(file: File): Promise<ImageResult>;
  onPickImage?(): Promise<ImageResult>;
  onReadClipboardImage?(): Promise<File | null>;
}

function release(attachments: Attachment[]) {
  for (const a of attachments) if (a.previewUrl) URL.revokeObjectURL(a.previewUrl);
}

export function useAttachments(sources: ImageSources, fail: (message: string) => void) {
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [attaching, setAttaching] = useState(false);

  const drop = useCallback(() => {
    setAttachments((list) => {
      release(list);
      return [];
    });
  }, []);

  const remove = (index: number) => {
    setAttachments((list) => {
      const gone = list[index];
      if (gone) release([gone]);
      return list.filter((_, i) => i !== index);
    });
  };

  const attachFiles = async (files: File[]) => {
    if (!sources.onAttachImage || files.length === 0) return;
    setAttaching(true);
    try {
      for (const file of files) {
        const result = await sources.onAttachImage(file);
        if ('error' in result && result.error) fail(result.error);
        else if ('part' in result && result.part) {
          const part = result.part;
          setAttachments((list) => [...list, { part, previewUrl: URL.createObjectURL(file) }]);
        }
      }
    } finally {
      setAttaching(false);
    }
  };

  const pick = async () => {
    if (!sources.onPickImage) return;
    setAttaching(true);
    try {
      const result = await sources.onPickImage();
      if ('error' in result && result.error) fail(result.error);
      else if ('part' in result && result.part) {
        const part = result.part;
        setAttachments((list) => [...list, { part, previewUrl: '' }]);
      }
    } finally {
      setAttaching(false);
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files: File[] = [];
    for (const item of Array.from(event.clipboardData?.items ?? [])) {
      if (item.kind === 'file' && item.type.startsWith('image/')) {
        const file = item.getAsFile();
        if (file) files.push(file);
      }
    }
    if (files.length > 0) {
      event.preventDefault();
      void attachFiles(files);
      return;
    }
    const read = sources.onReadClipboardImage;
    if (read) {
      void read().then((file) => {
        if (file) void attachFiles([file]);
      });
    }
  };

  return { attachments, attaching, drop, remove, pick, onPaste };
}
